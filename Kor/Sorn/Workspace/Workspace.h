#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace Kor::Sorn {

// The workspace folder on disk: calibration, logs, projects with their scans, settings, a
// temporary area and test scans. The object holds only its root; every path is the root joined
// with "/" and the fixed names below, neither normalised nor made absolute.
class Workspace {
public:
    Workspace() = default;
    // A workspace at the root as it is on disk, without the set-up that Create makes.
    explicit Workspace(std::string root) : m_root(std::move(root)) {}

    static const std::string& ProjectPrefix();
    static const std::string& ScanPrefix();
    static const std::string& TexturePrefix();
    static const std::string& JsonExtension();
    static std::string ProjectName(std::int32_t project);
    static std::string ScanName(std::int32_t scan);
    static std::string CameraCalibrationBasename();
    static std::string TurntableCalibrationBasename();

    // Paths; none touches the disk.
    const std::string& WorkspaceDirectory() const { return m_root; }
    std::string CalibrationDirectory() const;
    std::string CalibrationCardFilename() const;
    std::string CameraCalibrationDirectory() const;
    std::string CameraCalibrationFilename() const;
    std::string TurntableCalibrationDirectory() const;
    std::string TurntableCalibrationFilename() const;
    std::string LogsDirectory() const;
    std::string LogImagesDirectory() const;
    std::string LogProfileDirectory() const;
    std::string ProjectsDirectory() const;
    std::string ProjectDirectory(std::int32_t project) const;
    std::string ProjectFilename(std::int32_t project) const;
    std::string ScansDirectory(std::int32_t project) const;
    std::string ScanDirectory(std::int32_t project, std::int32_t scan) const;
    std::string ScanFilename(std::int32_t project, std::int32_t scan) const;
    std::string ScanParametersFilename(std::int32_t project, std::int32_t scan) const;
    std::string ScanTextureDirectory(std::int32_t project, std::int32_t scan) const;
    std::string ScanTextureFilename(std::int32_t project, std::int32_t scan, std::int32_t texture) const;
    std::string SettingsDirectory() const;
    std::string ScannerSettingsFilename() const;
    std::string TemporaryDirectory() const;
    std::string TemporaryCalibrationDirectory() const;
    std::string TemporaryCameraCalibrationDirectory() const;
    std::string TemporaryTurntableCalibrationDirectory() const;
    std::string TemporaryScanDirectory() const;
    std::string TemporaryProjectDirectory(std::int32_t project) const;
    std::string ProjectMergeDirectory(std::int32_t project) const;
    // The heat map belongs to the project, not to one opening of it: it lies beside the project
    // file, where neither closing the project nor emptying the temporary area reaches it. Project
    // archives, copies and sizes take only the project file and the scans, so it stays out of
    // them; removing the project removes it.
    std::string ProjectHeatMapDirectory(std::int32_t project) const;
    // The folder of an open project's undo files and of the record of a change under way (see
    // ChangeJournal.h): the project's temporary directory, or, when the temporary area lies on
    // another file system than the project, the hidden folder ".Temporary" in the project's own
    // directory, since undo files are exchanged with scan files and recorded by renames and
    // links, which stay within one file system.
    std::string ProjectChangeDirectory(std::int32_t project) const;
    // The folders that a change of the project's files is confined to: its own and its temporary
    // directory. Its record belongs to the project's own folder, known by its project file, and
    // to no other folder put in its place.
    ChangeScope ProjectChangeScope(std::int32_t project) const;
    std::string TestScansDirectory() const;
    std::string TestScanFilename(std::int32_t testScan) const;
    // 1 + the largest number among the "Project-<n>" directories, listed as NewProjectIndex of the
    // projects folder held lists them. A symbolic link at "Projects" is named ("Cannot use
    // <projects>: <link> is a symbolic link, which is never followed."), and nothing behind it is
    // listed.
    std::int32_t NewProjectIndex() const;
    // The same from the projects folder held open, which the new project is then made in, so that
    // a link swapped in at "Projects" between the numbering and the making leads neither: a folder
    // counts, a symbolic link never (nothing is followed), and a number whose name something other
    // than a folder takes is passed over, so that the new project lands on no name that is taken.
    static std::int32_t NewProjectIndex(const FileSystem::FolderHandle& projects);

    // Opens or creates the workspace at the root: its directories, its logs (the process's
    // logging moves into "<root>/Logs"), an empty temporary area and repaired projects.
    void Create(std::string root);
    // Removes the oldest log files until the rest fit under the limit; current ones stay.
    void RemoveOldLogs(std::uint64_t limit);
    void ClearLogs();
    void ClearScanImages();
    void ClearProjects();
    void ClearSettings();
    void ClearCalibration();
    void ClearTemporaryDirectory();
    void ClearScans(std::int32_t project);
    void RemoveScan(std::int32_t project, std::int32_t scan);
    void Clear();
    // Deletes a path of the workspace with everything in it; a missing path is no error.
    void RemovePath(const std::string& path) const;
    // Deletes a path of the workspace with everything in it as far as it can, for what start-up
    // deletes again (temporary files, leftovers): each part that cannot be deleted is logged with
    // the cause and left, and nothing is thrown.
    void RemoveWhatCan(const std::string& path) const;
    // The same for a project's change directory (ProjectChangeDirectory), but for the folder of
    // its record when that holds names of no record: they are another program's or the user's,
    // and stay there with a warning.
    void RemoveChangeDirectory(const std::string& directory) const;
    // The same for the change directory held open, by its name in the folder held above it: what
    // it holds goes wherever it lies by now, and its name goes only while it still names that
    // very folder (its device and inode); a link or another folder put there meanwhile stays, with
    // a warning, and nothing behind it is deleted.
    void RemoveChangeDirectory(const FileSystem::FolderHandle& holder, const std::string& name,
                               const FileSystem::FolderHandle& changes) const;
    // Throws when a symbolic link lies on the way from the root down to the path: the workspace
    // follows none, so that nothing it reads or writes lies outside it.
    void RequireNoLink(const std::string& path) const;
    // The folder at the path (the root or below it), reached from the root through folders alone,
    // none followed through a symbolic link (FileSystem::Walk): steps through it stay in the
    // workspace whatever is swapped in on the way meanwhile. Nothing open, with the stop set, when
    // the walk cannot reach it; EINVAL for a path outside the root.
    FileSystem::FolderHandle FolderBelowRoot(const std::string& path, FileSystem::WalkStop& stop) const;
    // The same for a step on the path used (the folder or a file in it): a walk that stops throws
    // "Cannot use <used>: <cause>.", a link on the way named with the link sentence.
    FileSystem::FolderHandle HeldFolder(const std::string& folder, const std::string& used) const;
    // The bytes available to the process on the file system that holds the folder (the root or
    // below it), asked of the folder reached as FolderBelowRoot reaches it: a link on the way
    // cannot make another file system answer. Throws RequireNoLink's sentence naming a link met
    // on the way, and "Cannot read <folder>: <cause>." for anything else.
    std::uint64_t AvailableSpaceIn(const std::string& folder) const;
    // The workspace path of a file that a client names relative to the root. A leading "/" is
    // dropped, so that "/a" names "a" inside. Names with ".." components or NUL bytes and empty
    // names are refused ("Cannot access file <name>.  It is not in the workspace."), and a name
    // with a symbolic link on its way, wherever it leads, with RequireNoLink's sentence, so that
    // no client reaches a file outside the workspace.
    std::string ConfinedPath(const std::string& relative) const;
    // The file at the path (below the root), opened with the flags in the folder that holds it,
    // reached as FolderBelowRoot reaches it, and never through a link in the file's own place:
    // what is read or written through the descriptor is the workspace's own file, whatever another
    // process swaps in on the way meanwhile, for the check of the way and the opening are one
    // step. Throws RequireNoLink's sentence naming a link met on the way, and "Cannot open
    // <path>: <cause>." for anything else that stops it (a file where a folder should be is
    // named as such). A file opened only to be read is never waited for (O_NONBLOCK), and a named
    // pipe, socket or device there is not opened at all: "Cannot read <path>: it is a named pipe,
    // not a file." and the like.
    UniqueDescriptor OpenFile(const std::string& path, int flags) const;
    // The whole file, read from the descriptor that OpenFile gives.
    void ReadFile(const std::string& path, std::string& data) const;
    // Replaces the file at the path (below the root) whole, in the folder that holds it, reached
    // as OpenFile reaches it; missing folders on the way are made through the folders held.
    void WriteFile(const std::string& path, const std::string& data) const;
    // What RecoveredProject does before it reads the project file, for the project whose folder
    // "<projects>/Project-<n>" holds the path (a confined one, see ConfinedPath), as spelt and as
    // its links lead: a change of the project that was cut short is put back, and one that
    // cannot be throws the sentence with which the project is refused. So a client reads or
    // writes no file of a project half changed. A path in no project's folder, or in a folder
    // whose name holds no project's number ("Project-x", "Project-0"), is left alone.
    void RecoverProjectHolding(const std::string& path) const;
    // Removes the temporary files of atomic writes that ended processes left behind in the
    // workspace (a process killed while saving leaves one); Create does this.
    void RemoveStaleTemporaries();

    // Test scans: "<root>/TestScans/Scan-<i>" with i of 1 or more. Each step lists and deletes
    // through the folder reached from the root without following a link (TestScansFolder): a
    // symbolic link at "TestScans" is named ("Cannot use <folder>: <link> is a symbolic link,
    // which is never followed."), and nothing behind it is listed or deleted. A test scan is a
    // folder; a link among them is none, wherever it leads, and is not followed.
    std::int32_t CurrentTestScanIndex() const;
    std::int32_t NextTestScanIndex() const;
    std::vector<std::int32_t> TestScanIndexes() const;
    std::map<std::int32_t, std::string> TestScanNames() const;
    void RemoveTestScans(const std::vector<std::int32_t>& testScans);
    void RemoveTestScan(std::int32_t testScan);
    void ClearTestScans();
    // The test scans folder so reached; throws the link's sentence, or "Cannot read <path>:
    // <cause>." when it cannot be reached otherwise.
    FileSystem::FolderHandle TestScansFolder() const;
    // TestScanIndexes and RemoveTestScans in that folder held open, so that a removal answers with
    // what remains in the folder it removed from. A test scan's name in it goes whatever it is: a
    // link goes itself.
    static std::vector<std::int32_t> TestScanIndexes(const FileSystem::FolderHandle& testScans);
    static void RemoveTestScans(const FileSystem::FolderHandle& testScans, const std::vector<std::int32_t>& indexes);

    // Projects on disk.
    Project NewProject(const std::string& name);
    Project OpenProject(std::int32_t project) const;
    // The project as OpenProject reads it, once a change of it that was cut short is put back
    // (PutBackChange). Every task that reads or changes a project by its number starts here, so
    // that none reads or copies it half changed: while its change cannot be put back, read or
    // judged, or a link lies on the way to its record, each refuses it with the same sentence.
    Project RecoveredProject(std::int32_t project) const;
    // What RecoveredProject does before it reads the project file: refuses a project behind a
    // link, and puts back its change (PutBackChange). Nothing for a number below 1.
    void RecoverProject(std::int32_t project) const;
    void SaveProject(const Project& project);
    // The same as part of a recorded change: the record learns the new file before it replaces
    // the old one, so that it still knows the project's folder as its own after a crash.
    void SaveProject(const Project& project, ChangeJournal& journal);
    // The same into the project's folder held open (an open project holds it), and as part of the
    // recorded change when a record is given: nothing is written through a path.
    void SaveProject(const Project& project, const FileSystem::FolderHandle& folder, ChangeJournal* journal);
    // A project that cannot be read is left out with an ERROR; a symbolic link at "Projects" fails
    // the listing ("Cannot use <projects>: <link> is a symbolic link, which is never followed."), and
    // nothing behind it is listed.
    std::vector<Descriptors::Project::Brief> ListProjects() const;
    // A copy of the project file and the scans under the next number, made aside and moved into
    // the projects whole (see StagedProject), so that a crash leaves the copy whole or absent.
    Project CopyProject(std::int32_t project, const std::string& name);
    void RemoveProject(std::int32_t project);
    // Removes the projects all or nothing. A project with a part that this process cannot
    // delete (see FindUndeletablePart), or whose folder lies behind a symbolic link, is refused
    // before anything changes, naming the part or the link, so that no removal hides files that
    // stay and no project's change record goes while its folder stays. Each project's directory is renamed away whole,
    // its project file with it, into the temporary directory (or, when that lies on another file system, to a hidden
    // name beside the projects): one step that needs no free space, so a full disk can be freed, and after which the
    // project is either listed whole or gone, even when the process is killed. A refused rename puts the projects
    // renamed before it back and throws with the cause. Then the renamed directories and the temporary directories of
    // the projects removed or without a folder in the projects are deleted; what still cannot be deleted is logged and
    // left, and start-up tries again.
    void RemoveProjects(const std::vector<std::int32_t>& projects);
    // Where a project's directory lies on its way out of or into the projects, unseen by the
    // listing and the numbering: "<temporary area>/<name>" when the temporary area is a directory
    // on the projects' file system, so that one rename moves the directory, else the hidden
    // "<projects>/.<name>". Start-up empties the temporary area and deletes the hidden names of
    // removed and new projects. Asks the disk.
    std::string AsidePath(const std::string& name) const;
    // A project's file as the listing through the folders held from the root found it.
    struct ProjectFile {
        std::string path;
        std::uint64_t size = 0;
    };
    // The paths of the project's files, as an archive takes them: a named pipe, socket or device
    // among them fails it with "Cannot read <path>: it is a named pipe, not a file." and the like.
    std::vector<std::string> ProjectFiles(const Project& project) const;
    std::vector<std::string> ProjectFiles(std::int32_t project) const;
    std::uint64_t ProjectSize(const Project& project) const;
    std::uint64_t ProjectSize(std::int32_t project) const;
    // Puts back a change of the project's files that a crash, or a failure that could not be
    // taken back, cut short (see ChangeJournal.h), so that nothing reads a project half changed.
    // A record of a project folder that is gone is deleted with a warning instead, and one that
    // finds another project's files in its place is set aside. Throws with the cause when it
    // cannot be read or put back, when it cannot tell whose files it finds, or, naming the link,
    // when a symbolic link lies on the way to a place where the record may lie (the temporary
    // area, the project's folders in it or beside the project, their record's folder): what lies
    // behind the link is not read, and nothing is changed.
    void PutBackChange(std::int32_t project) const;
    // The same in the folders given (an open project's, which its changes acted in).
    void PutBackChange(std::int32_t project, RecordFolders& folders) const;
    // Whether a change of the project that is not put back, or one that cannot be read or that a
    // link lies on the way to, is left; repairs and saves keep away from such a project, whose
    // files may be half changed.
    bool ChangeLeft(std::int32_t project) const;
    // True when the project itself changed (and wants saving).
    bool RepairProject(Project& project);
    // The same in the project's Scans folder held open (an open project holds it): its scans are
    // listed, judged and deleted through it, wherever it lies by now.
    bool RepairProject(Project& project, const FileSystem::FolderHandle& scans);
    void RepairProjects();

private:
    // Operations that empty or delete parts of the tree refuse an empty root, which would
    // point them at the top of the file system.
    void RequireRoot() const;

    // The workspace follows no symbolic link below its root, so that no clearing, repair,
    // reading or saving can reach out of it: the first link on the way from the root down to
    // the path (the path itself included), or an empty string.
    std::string LinkOnTheWay(const std::string& path) const;
    // True, after a warning, when a link lies on the way: the caller leaves the path alone.
    bool LeaveLinked(const std::string& path) const;
    // The same for a walk towards the path: true, after that warning, when it stopped at a link.
    bool LeaveLinked(const std::string& path, const FileSystem::WalkStop& stop) const;
    // Throws RequireNoLink's sentence: the path cannot be used, as the link lies on its way.
    [[noreturn]] static void RefuseLink(const std::string& path, const std::string& link);
    // The folder at the path, reached as FolderBelowRoot reaches it; throws RefuseLink's sentence
    // for the path used when a symbolic link stops the walk. Other stops are the caller's to word.
    FileSystem::FolderHandle FolderRefusingLinks(const std::string& folder, const std::string& used,
                                                 FileSystem::WalkStop& stop) const;
    // The folder that holds the path's own entry, reached as FolderBelowRoot reaches it, and the
    // entry's name in it, for steps on the entry that stay in the workspace. The stop names the
    // path (ELOOP) when the entry itself is a symbolic link.
    FileSystem::FolderHandle HolderBelowRoot(const std::string& path, std::string& name,
                                             FileSystem::WalkStop& stop) const;
    // The folder at the path, reached as FolderRefusingLinks reaches it, for a listing; throws
    // "Cannot read <path>: <cause>." for another stop, but for a missing one (a missing folder, or
    // a file in its place) where the caller allows it: nothing open then.
    enum class Missing { Fails, Allowed };
    FileSystem::FolderHandle ListedFolder(const std::string& folder, Missing missing = Missing::Fails) const;
    // The folder at the path, reached as FolderBelowRoot reaches it, and the names in it; nothing
    // open and no names, after LeaveLinked's warning, when a link lies on the way. Throws "Cannot
    // read <path>: <cause>." for another stop, and when the folder cannot be listed.
    FileSystem::FolderHandle ListedUnlessLinked(const std::string& path, std::vector<std::string>& names) const;
    // Those of the names in the folder held that are folders numbered with the prefix from 1 on,
    // each examined through the folder: a link is none, whatever it leads to, and is named in a
    // warning. Names that the folder cannot examine are passed over.
    std::vector<std::string> NumberedFolders(const FileSystem::FolderHandle& folder,
                                             const std::vector<std::string>& names, const std::string& prefix) const;
    // The project's folder, reached as FolderRefusingLinks reaches it; throws "<failure> <project
    // file>: <cause>." for another stop.
    FileSystem::FolderHandle ProjectFolder(std::int32_t project, const std::string& used,
                                           const std::string& failure) const;
    // The logs' folder, reached as FolderBelowRoot reaches it; linked, after LeaveLinked's warning,
    // when a link stopped the walk. Throws "Cannot read <logs>: <cause>." for another stop.
    FileSystem::FolderHandle LogFolder(bool& linked) const;
    // Empties the directory through the folder held open, unless a link lies on the way; throws
    // naming the first part that could not go, after deleting everything else.
    void Empty(const std::string& directory) const;
    // The same for the folder held open.
    static void Empty(const FileSystem::FolderHandle& folder);
    // What start-up does before it empties the temporary area: puts back every change cut short,
    // in the temporary area and in the projects' hidden change folders, logging those that
    // cannot be.
    void PutBackChanges() const;
    // Deletes what removals, changes and new projects that were cut short left beside the
    // projects.
    void RemoveLeftovers() const;
    // RemoveChangeDirectory, giving the parts left.
    std::vector<UndeletablePart> DeleteChangeDirectory(const std::string& directory) const;
    std::vector<UndeletablePart> DeleteChangeDirectory(const FileSystem::FolderHandle& holder, const std::string& name,
                                                       const FileSystem::FolderHandle& changes) const;
    // ClearTemporaryDirectory for start-up, which logs what cannot go and serves all the same.
    void ClearTemporaryLeavingWhatCannotGo();
    // What the project's files are when a scan directory cannot be read: an error, or, for a
    // listing, the rest after a warning. An archive, which holds files alone, also fails on a
    // named pipe, socket or device among them rather than leave it out in silence; a copy meets
    // it as it copies.
    enum class Unreadable { Fail, FailOnSpecial, Skip };
    std::vector<ProjectFile> ListProjectFiles(const Project& project, Unreadable unreadable) const;
    // The project file, read as OpenProject reads it, with the status of the file read.
    Project ReadProject(std::int32_t project, struct stat& status) const;

    std::string m_root;
};

} // namespace Kor::Sorn
