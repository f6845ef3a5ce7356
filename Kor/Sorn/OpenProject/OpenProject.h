#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/UndoStack.h"
#include "Kor/Sorn/Descriptors/ProjectAction.h"
#include "Kor/Sorn/OpenProject/ProjectFolders.h"
#include "Kor/Sorn/Scan/ScanDescriptor.h"
#include "Kor/Sorn/Settings/Indexes.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/Buffer.h"
#include "Kor/WebSocket/Task.h"

namespace Kor::Geometry {
class Mesh;
class PointCloud;
} // namespace Kor::Geometry

namespace Kor::Sorn {

class ChangeJournal;
class Rollback;

namespace Settings {
struct CopyGroups;
struct Group;
struct Import;
struct NewGroup;
struct RemoveVertices;
struct Smooth;
} // namespace Settings

// The project that one client connection has open, with the history of its changes. Task
// handlers take the task object (its "Index" and "Type") by reference, with its input read
// beforehand as the parameters after the task (one of std::optional the task may leave out),
// and set its output; they report failure by throwing. Every undoable edit makes an action
// holding what it needs to be undone, changes the project, saves it and pushes the action.
class OpenProject {
public:
    // One recorded change: the request that made it, the project as it was before (when the
    // change touched the tree) and the undo files it owns, which go with it.
    class Action {
    public:
        Action(const WebSocket::Task& task, std::optional<Project> snapshot);
        ~Action();
        Action(const Action&) = delete;
        Action& operator=(const Action&) = delete;

        static std::unique_ptr<Action> Create(const WebSocket::Task& task, const Project& project);

        json request; // "Index", "Type" and "Input" when present
        std::optional<Project> snapshot;
        // Changed scans, each with the undo copy of its mesh, or an empty path when the undo
        // data lies in the removed-elements file (one record per entry, same order).
        std::vector<std::pair<std::int32_t, std::string>> scans;
        std::string removedElementsFile;
        // Where the pairs of scan and undo copy are named, so that an exchange of them all is
        // recorded at once (ChangeJournal::NameExchanges); empty when they are not. The folder
        // goes with the action, reached from the workspace's root without following a link.
        std::string exchanges;
        // The change directory that holds those files, held open: they are deleted in it when the
        // action goes, whatever another process has put at its path meanwhile.
        std::shared_ptr<const FileSystem::FolderHandle> folder;

        // Leaves the undo files on disk when the action goes.
        void KeepFiles();
    };

    using Actions = UndoStack<std::unique_ptr<Action>>;
    // Step text, current step and step count; may throw to cancel.
    using Progress = std::function<void(const std::string&, std::int32_t, std::int32_t)>;
    // The task's buffer at that position.
    using BufferSource = std::function<WebSocket::Buffer(std::int32_t)>;

    OpenProject(const std::string& name, Workspace& workspace, std::uint64_t maximum);
    OpenProject(std::int32_t index, Workspace& workspace, std::uint64_t maximum);
    ~OpenProject();
    OpenProject(const OpenProject&) = delete;
    OpenProject& operator=(const OpenProject&) = delete;

    void New(const std::string& name);
    void Open(std::int32_t index);
    void Close();

    // Renames the project; not undoable and leaves the redo list as it is.
    void Set(WebSocket::Task& task, const Settings::Project& request);
    void NewScan(WebSocket::Task& task, const std::vector<ScanDescriptor>& scans, std::int32_t parent);
    // The requests of the newest actions of both lists, all of them when no count is given.
    void ListActions(WebSocket::Task& task, const std::optional<Settings::ActionCount>& count) const;

    // Group edits.
    void SetGroup(WebSocket::Task& task, const Settings::Group& request);
    void NewGroup(WebSocket::Task& task, const std::optional<Settings::NewGroup>& request);
    // The group, its new parent and, optionally, its position there (the end when left out).
    void MoveGroup(WebSocket::Task& task, const Settings::GroupIndexes& move);
    void FlattenGroup(WebSocket::Task& task, const Settings::GroupIndex& group);
    void SplitGroup(WebSocket::Task& task, const Settings::GroupIndex& group);
    void TransformGroup(WebSocket::Task& task, const Settings::Group& request);
    void RemoveGroups(WebSocket::Task& task, const Settings::GroupIndexes& groups);

    // Mesh edits.
    void RemoveVertices(WebSocket::Task& task, const Settings::RemoveVertices& request, const BufferSource& buffers);
    void Smooth(WebSocket::Task& task, const Settings::Smooth& request, const Progress& progress);

    // Group operations.
    void CopyGroups(WebSocket::Task& task, const Settings::CopyGroups& request, const Progress& progress);
    // Imports the mesh file or zip archive in the buffer, whose bytes it takes, as the task's
    // "Input" asks (with every choice left to its default when the task has none).
    void Import(WebSocket::Task& task, WebSocket::Buffer& buffer, const Progress& progress);
    // The same with the request read already.
    void Import(WebSocket::Task& task, const Settings::Import& request, WebSocket::Buffer& buffer,
                const Progress& progress);
    // Adds the newest result of the project's merge as a new scan under the root group, with
    // the photos that textured it and their cameras.
    void AddMerge(WebSocket::Task& task);

    // Undo or redo as many steps as counted (one when no count is given), as far as the list goes.
    void Undo(WebSocket::Task& task, const std::optional<Settings::ActionCount>& count);
    void Redo(WebSocket::Task& task, const std::optional<Settings::ActionCount>& count);

    // The folder of a scan of the project, held as the project's edits hold it (ProjectFolders),
    // for tasks that read the scans without changing them. Throws naming a link on the way.
    const FileSystem::FolderHandle& ScanFolder(std::int32_t scan) const;
    // The mesh of a scan of the project, read through the scan's folder held (ReadHeldMesh) and
    // failing as a read by its path fails: a scan whose folder is not there, like one whose file
    // cannot be opened, fails "Cannot read mesh from file <path>.". A link on the way, or in the
    // file's place, is named and not followed.
    Geometry::Mesh ReadScan(std::int32_t scan) const;
    // The same into the mesh given, reusing the memory of its arrays (ReadHeldMesh).
    void ReadScan(std::int32_t scan, Geometry::Mesh& mesh) const;
    // The points, normals and colours of a scan's mesh, read the same way into the empty cloud
    // (ReadHeldPoints) and failing as Geometry::PointCloud's read by the path fails: "Cannot read
    // from <path>: <cause>.". A link on the way, or in the file's place, is named and not followed.
    void ReadScanPoints(std::int32_t scan, Geometry::PointCloud& cloud) const;

    // Exchanges the contents of two files of the project (see ExchangeFiles).
    void SwapFiles(const std::string& a, const std::string& b) const;

    Project project;
    Workspace& workspace;
    Actions actions;
    std::int32_t removedElementsCounter = 0;
    std::int32_t undoScanCounter = 0;

private:
    OpenProject(Workspace& workspace, std::uint64_t maximum);

    // The change directory and the project it was asked for.
    mutable std::pair<std::int32_t, std::string> m_changeDirectory;
    // The open project's folders, held from its opening to its closing.
    mutable std::unique_ptr<ProjectFolders> m_folders;

    // The open project's folders (see ProjectFolders), opened at the first need.
    ProjectFolders& Folders() const;
    // Saves the project and pushes the action. A failing save puts the snapshot back, so the
    // project in memory never holds a change that is neither stored nor undoable.
    void Record(std::unique_ptr<Action> action);
    // The recorded-edit pattern for changes of the group tree: the change runs against a
    // snapshot and returns whether it changed anything; a failing change puts the snapshot
    // back. Changes are recorded, and the task answered with the root group.
    void Edit(WebSocket::Task& task, const std::function<bool()>& change);
    void AnswerRootGroup(WebSocket::Task& task) const;
    // Deletes the project's temporary directory, and its change directory when that lies
    // elsewhere, with everything in them, through the folders held (ProjectFolders::DeleteFolder);
    // a missing directory is no error. What cannot be deleted is logged and left for start-up,
    // and stops no opening or closing.
    void DeleteTemporaryDirectory() const;
    // Where the undo files and the record of a change lie (Workspace::ProjectChangeDirectory),
    // asked of the disk once per project.
    const std::string& ChangeDirectory() const;
    // Puts back a change of the project's files that an earlier failure left half done, so that
    // no new change builds on it; throws when it still cannot be put back.
    void SettleLeftChange() const;
    // Empties both lists, keeping the undo files that a change not put back yet needs (see
    // KeepFilesForLeftChange).
    void ClearHistory();
    // The undo files of a change that is not put back yet may hold what putting it back needs, the
    // scans as they were: when one is left, the action leaves them on disk when it goes, and they
    // stay until the temporary directory goes.
    void KeepFilesForLeftChange(Action& action) const;
    // Copies a scan's directory under the new index, its mesh and parameters files renamed.
    void CopyScanDirectory(std::int32_t source, std::int32_t target) const;
    // Deletes, with the change, the directories of the scans that a change brought into the
    // project and that no group holds once it is taken back.
    void RemoveScansWithChange(Rollback& rollback, const std::vector<std::int32_t>& scans) const;
    // A file of the change directory.
    std::string TemporaryFile(const std::string& name) const;

    // Moves what the scan meshes of a change make stale, the merge result and the heat map's
    // cached results (the heat map keeps its settings and recomputes), out of the way of the
    // change: back in place when it is taken back, deleted once it stands.
    void SetAsideMeshResults(Rollback& rollback, ChangeJournal& journal) const;
    // Moves the path to a free name in the directory, which lies on the path's file system; both
    // are named in the folders held (Folders). Found runs first when something lies at the path.
    void SetAside(Rollback& rollback, const std::string& path, const std::string& directory,
                  const std::function<void()>& found = {}) const;
    // Puts the mesh in place of the scan's mesh file as one whole file; the old file is kept
    // until the change stands, so that taking it back needs renames only, which need no space.
    void ReplaceScanMesh(Rollback& rollback, ChangeJournal& journal, std::int32_t scan,
                         const Geometry::Mesh& mesh) const;
    // Saves the project as the last step of a change of files, recorded so that a crash before
    // the change stands puts the project file back too.
    void SaveProjectWithChange(ChangeJournal& journal);

    // One handler for both directions: undo takes from the undo list, redo from the redo list.
    void Step(WebSocket::Task& task, std::int64_t requested, bool undo);
    // The steps of Step, the record of their files made at the first that changes one; stuck is
    // set when a failure leaves a step that cannot be taken back.
    std::vector<Descriptors::ProjectAction> StepActions(std::int64_t steps, bool undo,
                                                        std::optional<ChangeJournal>& journal, bool& stuck);
    // The file work of one undo or redo step, each change recorded for taking back. The counts
    // of each changed scan.
    std::vector<Descriptors::ProjectAction::Scan> StepScanFiles(Action& action, bool undo, Rollback& rollback,
                                                                ChangeJournal& journal);
    std::vector<Descriptors::ProjectAction::Scan> StepRemovedElements(const Action& action, bool undo,
                                                                      Rollback& rollback, ChangeJournal& journal);
    // Each scan's mesh file of the action with its undo copy, for the scans that have one.
    std::vector<std::pair<std::string, std::string>> UndoCopyPairs(const Action& action) const;
    // Exchanges each scan mesh of the action with its undo copy, the exchanges recorded for taking
    // back. The counts of each exchanged scan (zero: exchanging reads no mesh).
    std::vector<Descriptors::ProjectAction::Scan> ExchangeScanFiles(const Action& action, Rollback& rollback,
                                                                    ChangeJournal& journal);
};

// Applies the name of a project request; true when it held one.
bool SetProject(Project& project, const Settings::Project& request);

} // namespace Kor::Sorn
