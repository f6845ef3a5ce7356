#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"
#include "Kor/Sorn/Workspace/StagedProject.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr int projectIndent = 4;

// Whether the scan's folder of that name in the scans folder held open holds its mesh file: a scan
// that a repair keeps when the project's tree holds it, and deletes when not. One that cannot be
// looked into may be one all the same; a link or a file of that name is none.
bool IsScan(const FileSystem::FolderHandle& scans, const std::string& name) {
    int error = 0;
    const auto scan = scans.Child(name, error);
    if (error == ELOOP || error == ENOTDIR || error == ENOENT) {
        return false;
    }
    struct stat status {};
    error = error != 0 ? error : scan.Status(name + ".ply", status);
    return error != ENOENT && error != ENOTDIR;
}

// Whether the scans folder of the project's folder held open holds a scan (IsScan) named as this
// system names scans. Throws when that cannot be told.
bool HoldsScans(const FileSystem::FolderHandle& project) {
    const std::string scans = project.PathOf("Scans");
    int error = 0;
    const auto folder = project.Child("Scans", error, scans);
    if (error == ENOENT || error == ENOTDIR) {
        return false;
    }
    if (error == ELOOP) {
        KOR_THROW(CannotUse(scans, {error, scans}));
    }
    std::vector<std::string> names;
    if (error == 0) {
        error = folder.Names(names);
    }
    if (error != 0) {
        KOR_THROW("Cannot read the scans directory " + scans + ": " + std::strerror(error) + ".");
    }
    for (const auto& name : names) {
        const std::int32_t scan = NameIndex(name, Workspace::ScanPrefix());
        if (scan >= 1 && name == Workspace::ScanName(scan) && IsScan(folder, name)) {
            return true;
        }
    }
    return false;
}

// What stands under "groups" when it is there and holds no group tree, for a sentence.
std::string NoGroupTree(const json& groups) {
    const std::string article = groups.is_null() ? "" : groups.is_array() ? "an " : "a ";
    return "\"groups\" is " + article + groups.type_name() + ", not a group tree";
}

// The project in the file open at the descriptor, in the project's folder held open. A file that
// cannot be read says so itself (ReadJson); one that can but holds no project is named as no
// project file, with what the parser or the project reader found wrong in it.
Project ProjectOf(const std::string& path, const FileSystem::FolderHandle& folder, int descriptor) {
    json document;
    Project project;
    try {
        ReadJson(path, descriptor, document);
        // The project reader passes over values that are no object, as a task's project may; a
        // stored project is an object. Its members are each optional: one that lacks its index
        // reads as project 0, which opening refuses by its index and the listing shows by its
        // folder's number.
        if (!document.is_object()) {
            JsonChecks::ThrowTypeError(document, "object");
        }
        from_json(document, project);
    } catch (const json::exception& error) {
        KOR_THROW(path + " is not a project file: " + JsonErrorCause(error) + ".");
    }
    // A project whose tree is empty is stored without "groups", and the repair deletes the scans
    // that no group names: those of a removal or an import that a crash cut short. A "groups"
    // that is there but holds no group tree is damage, not an empty project: it names none of the
    // scans, and the repair would delete them all, so it is no project file while there are scans
    // to lose. Without any (a scan folder without its mesh goes whatever the tree holds), it reads
    // as a project without groups.
    const auto groups = document.find("groups");
    if (groups == document.end() || groups->is_object()) {
        return project;
    }
    if (HoldsScans(folder)) {
        KOR_THROW(path + " is not a project file: " + NoGroupTree(*groups) + ", yet its scans directory " +
                  folder.PathOf("Scans") + " holds scans.");
    }
    return project;
}

// The project file of that name in the project's folder held open, never read through a link:
// ELOOP, with nothing read, when the file is one. The status is that of the file read.
Project ReadProjectFile(const FileSystem::FolderHandle& folder, const std::string& name, int& error,
                        struct stat& status) {
    const std::string path = folder.PathOf(name);
    // What is no file is named as what it is before it is opened: a socket cannot be opened, and
    // opening a device may act on it.
    struct stat found {};
    if (folder.Status(name, found) == 0 && !FileSystem::NotAFile(path, found.st_mode).empty()) {
        KOR_THROW(FileSystem::NotAFile(path, found.st_mode));
    }
    UniqueDescriptor file;
    // Not blocking: a named pipe put in the file's place meanwhile is named as one, never waited for.
    error = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file);
    if (error == 0 && fstat(file.Get(), &status) != 0) {
        error = errno;
    }
    if (error != 0) {
        return {};
    }
    return ProjectOf(path, folder, file.Get());
}

// Deletes, through the projects folder held open, the project folder that an unfinished creation
// made, unless it is kept.
class PartialProject {
public:
    PartialProject(const FileSystem::FolderHandle& projects, std::string name)
        : m_projects(projects), m_name(std::move(name)) {}
    ~PartialProject() {
        if (m_name.empty()) {
            return;
        }
        const auto left = DeleteTree(m_projects, m_name);
        if (!left.empty()) {
            LOG(WARNING) << "Cannot remove the unfinished project " << Quoted(m_projects.PathOf(m_name)) << ": "
                         << Quoted(left.front().path) << ": " << left.front().cause << ".";
        }
    }
    PartialProject(const PartialProject&) = delete;
    PartialProject& operator=(const PartialProject&) = delete;
    void Keep() { m_name.clear(); }

private:
    const FileSystem::FolderHandle& m_projects;
    std::string m_name;
};

// Makes the folder of that name in the folder held open, unless it is there; true when made
// here. Throws as CreateDirectories does.
bool MakeFolder(const FileSystem::FolderHandle& folder, const std::string& name) {
    const int error = folder.MakeFolder(name);
    if (error != 0 && error != EEXIST) {
        const std::string path = folder.PathOf(name);
        KOR_THROW("Cannot create directory " + path + ": " + FileSystem::FolderCause(path, error) + ".");
    }
    return error == 0;
}

// The folder of that name in the folder held open, made unless it is there.
FileSystem::FolderHandle MadeFolder(const FileSystem::FolderHandle& folder, const std::string& name) {
    MakeFolder(folder, name);
    int error = 0;
    auto made = folder.Child(name, error);
    if (error != 0) {
        KOR_THROW("Cannot create directory " + made.Path() + ": " + StopCause({error, made.Path()}) + ".");
    }
    return made;
}

// Writes the project file into the project's folder held open.
void WriteProjectFile(const FileSystem::FolderHandle& folder, const Project& project,
                      ChangeJournal* journal = nullptr) {
    const std::string name = Workspace::ProjectName(project.index) + Workspace::JsonExtension();
    const std::string text = JsonText(folder.PathOf(name), json(project), projectIndent);
    FileSystem::AtomicFile file(folder, name);
    file.Write(text);
    if (journal != nullptr) {
        journal->Replacing(file.Target(), file.TemporaryPath());
    }
    file.Commit();
}

// Regular files only. Links are not (see Links): their targets are not the project's, whatever
// they hold; pipes, sockets and devices hold no data of it and are left out, and so are the
// temporary files of saves still running or broken off.
bool OwnFile(const std::string& name, const struct stat& status) {
    return S_ISREG(status.st_mode) && !FileSystem::AtomicFile::TemporaryWriter(name);
}

// What a listing does with a symbolic link among the project's files: a sizing for the list of
// projects passes over it, while an archive or a copy that went without the file it stands for
// would lose that file in silence, so they meet it as an error.
enum class Links { PassOver, Refuse };

// Appends the own files directly in the folder held open, and the names of the folders in it to
// the folders given; 0, or the error of the first entry that cannot be listed or examined, with
// its path in where (ELOOP for a link that is refused, EINVAL for a special file when specials
// is given, which takes its mode).
int AppendOwnFiles(const FileSystem::FolderHandle& folder, std::vector<Workspace::ProjectFile>& files,
                   std::string& where, Links links, mode_t* specials, std::vector<std::string>* folders = nullptr) {
    std::vector<std::string> names;
    if (const int error = folder.Names(names)) {
        where = folder.Path();
        return error;
    }
    for (const auto& name : names) {
        // Examined, not taken from the listing: a folder that may be listed but not searched
        // names its entries and their types, yet none of them can be read.
        struct stat status {};
        if (const int error = folder.Status(name, status)) {
            where = folder.PathOf(name);
            return error;
        }
        if (links == Links::Refuse && S_ISLNK(status.st_mode)) {
            where = folder.PathOf(name);
            return ELOOP;
        }
        if (specials != nullptr && !FileSystem::SpecialKind(status.st_mode).empty()) {
            where = folder.PathOf(name);
            *specials = status.st_mode;
            return EINVAL;
        }
        if (OwnFile(name, status)) {
            files.push_back({folder.PathOf(name), static_cast<std::uint64_t>(status.st_size)});
        } else if (folders != nullptr && S_ISDIR(status.st_mode)) {
            folders->push_back(name);
        }
    }
    return 0;
}

// Appends the own files below the folder held open, each folder below it opened through the one
// that holds it without following a link; 0, or the error of the first part that cannot be read,
// with its path in where.
int AppendOwnFilesBelow(FileSystem::FolderHandle top, std::vector<Workspace::ProjectFile>& files, std::string& where,
                        Links links, mode_t* specials) {
    // Depth first, with one folder open a level and the names of the folders still to visit.
    struct Level {
        FileSystem::FolderHandle folder;
        std::vector<std::string> folders;
        std::size_t next = 0;
    };
    std::vector<Level> levels(1);
    levels.back().folder = std::move(top);
    if (const int error = AppendOwnFiles(levels.back().folder, files, where, links, specials, &levels.back().folders)) {
        return error;
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.folders.size()) {
            levels.pop_back();
            continue;
        }
        int error = 0;
        const std::string& name = level.folders[level.next++];
        auto child = level.folder.Child(name, error);
        // A folder that became a link since it was examined is met as a link is.
        if (error == ELOOP && links == Links::PassOver) {
            continue;
        }
        if (error != 0) {
            where = level.folder.PathOf(name);
            return error;
        }
        Level below;
        below.folder = std::move(child);
        if ((error = AppendOwnFiles(below.folder, files, where, links, specials, &below.folders)) != 0) {
            return error;
        }
        levels.push_back(std::move(below));
    }
    return 0;
}

} // namespace

// The project's folder is reached from the root through folders alone, and the file is written
// and read through it: a folder on the way that another process swaps for a link after any check
// leads neither the write nor the read out of the workspace.
FileSystem::FolderHandle Workspace::ProjectFolder(std::int32_t project, const std::string& used,
                                                  const std::string& failure) const {
    FileSystem::WalkStop stop;
    auto folder = FolderRefusingLinks(ProjectDirectory(project), used, stop);
    if (stop.error != 0) {
        KOR_THROW(failure + " " + ProjectFilename(project) + ": " + StopCause(stop) + ".");
    }
    return folder;
}

void Workspace::SaveProject(const Project& project) {
    // The file itself is replaced, never written through; the folders on the way must be real.
    WriteProjectFile(ProjectFolder(project.index, ProjectDirectory(project.index), "Cannot write to"), project);
}

void Workspace::SaveProject(const Project& project, ChangeJournal& journal) {
    WriteProjectFile(ProjectFolder(project.index, ProjectDirectory(project.index), "Cannot write to"), project,
                     &journal);
}

void Workspace::SaveProject(const Project& project, const FileSystem::FolderHandle& folder, ChangeJournal* journal) {
    WriteProjectFile(folder, project, journal);
}

Project Workspace::NewProject(const std::string& name) {
    if (name.empty()) {
        KOR_THROW("Cannot create a new project without a name.");
    }
    CheckName(name, "project");
    // The new project is numbered from and made through the one projects folder held, so that a
    // link swapped in at its name meanwhile lends it neither a number nor a place.
    const auto projects = ListedFolder(ProjectsDirectory());
    const std::int32_t index = NewProjectIndex(projects);
    const std::string scans = ScansDirectory(index);
    // The project's folder is made with its Scans folder, and goes again when that one cannot be;
    // whatever stood under its name before stays.
    const std::string folderName = ProjectName(index);
    PartialProject partial(projects, MakeFolder(projects, folderName) ? folderName : std::string());
    int error = 0;
    const auto folder = projects.Child(folderName, error);
    if (error == ELOOP) {
        RefuseLink(scans, folder.Path());
    }
    if (error != 0) {
        KOR_THROW("Cannot create directory " + folder.Path() + ": " + FileSystem::FolderCause(folder.Path(), error) +
                  ".");
    }
    MakeFolder(folder, "Scans");
    Project project(index, name);
    WriteProjectFile(folder, project);
    partial.Keep();
    return project;
}

Project Workspace::ReadProject(std::int32_t index, struct stat& status) const {
    const std::string path = ProjectFilename(index);
    if (index < 1) {
        // No stored project has a number below 1, not even one found in a folder "Project-0".
        KOR_THROW("Cannot read from " + path + ": " + std::strerror(ENOENT) + ".");
    }
    int error = 0;
    Project project = ReadProjectFile(ProjectFolder(index, path, "Cannot read from"),
                                      ProjectName(index) + JsonExtension(), error, status);
    if (error == ELOOP) {
        RefuseLink(path, path);
    }
    if (error != 0) {
        KOR_THROW("Cannot read from " + path + ": " + std::strerror(error) + ".");
    }
    return project;
}

Project Workspace::OpenProject(std::int32_t index) const {
    struct stat status {};
    Project project = ReadProject(index, status);
    if (project.index != index) {
        KOR_THROW("The project index [" + std::to_string(project.index) +
                  "] does not match the project directory index [" + std::to_string(index) + "].");
    }
    return project;
}

std::vector<Descriptors::Project::Brief> Workspace::ListProjects() const {
    std::vector<Descriptors::Project::Brief> projects;
    // The projects folder is listed as reached from the root, and its entries examined through it:
    // one that is a link, or is swapped for one meanwhile, lists no folder of the user's. A link in
    // the projects folder's place fails the listing, as it fails every other task on the projects:
    // an empty list would tell the user that the workspace holds no project.
    const std::string directory = ProjectsDirectory();
    const auto folder = ListedFolder(directory);
    std::vector<std::string> names;
    if (const int error = folder.Names(names)) {
        KOR_THROW("Cannot read " + directory + ": " + FileSystem::FolderCause(directory, error) + ".");
    }
    for (const auto& name : NumberedFolders(folder, names, ProjectPrefix())) {
        const std::int32_t number = NameIndex(name, ProjectPrefix());
        if (LeaveLinked(ProjectFilename(number))) {
            continue;
        }
        try {
            // The file, its time and the sizes are all taken through folders held from the root,
            // so no link swapped in on the way shows another folder's project in the listing.
            struct stat status {};
            Project project = ReadProject(number, status);
            const auto modified = DateModified(status.st_mtim.tv_sec);
            // Sized from the directory it was found in, whatever index the file holds.
            project.index = number;
            Descriptors::Project::Brief brief;
            brief.index = number;
            brief.name = project.name;
            // One scan that cannot be read must not hide the whole project: the project is
            // listed with the size of what can be read, and opening it names the scan.
            for (const auto& file : ListProjectFiles(project, Unreadable::Skip)) {
                brief.size += file.size;
            }
            brief.modified.assign(modified.begin(), modified.end());
            projects.push_back(std::move(brief));
        } catch (const std::exception& error) {
            LOG(ERROR) << "Error parsing project file " << number << ": " << EscapedControls(error.what());
        }
    }
    return projects;
}

Project Workspace::CopyProject(std::int32_t index, const std::string& name) {
    CheckName(name, "project");
    const Project source = RecoveredProject(index);
    const std::uint64_t size = ProjectSize(source);
    // The copy lands in the workspace, so the workspace's own file system is the one asked.
    if (AvailableSpaceIn(ProjectsDirectory()) < size) {
        KOR_THROW("Cannot copy project.  There is not enough space on the filesystem.");
    }
    std::string copyName = name;
    if (copyName.empty()) {
        const std::string suffix = " copy";
        if (source.name.empty()) {
            copyName = "Copy";
        } else if (source.name.size() >= suffix.size() &&
                   source.name.compare(source.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            copyName = source.name;
        } else {
            copyName = source.name + suffix;
        }
    }
    Project copy(0, copyName);
    copy.groups = source.groups;
    StagedProject staged(*this);
    // The scans are read through the source's folders and written through the copy's, all held
    // from the root: a folder on either way swapped for a link meanwhile leads no step out of the
    // workspace.
    const auto scans = MadeFolder(staged.Folder(), "Scans");
    const auto projectFolder = ProjectFolder(index, ProjectDirectory(index), "Cannot copy project.  Cannot read");
    for (const auto& scan : source.ListScans({0}, false)) {
        const std::string name = ScanName(scan.scan);
        const std::string scanDirectory = ScanDirectory(index, scan.scan);
        FileSystem::WalkStop stop;
        const auto scanFolder = FileSystem::Walk(projectFolder, "Scans/" + name, stop);
        // A copy without one of its scans would lose it for good at its first opening.
        if (stop.error == ELOOP) {
            RefuseLink(scanDirectory, stop.path);
        }
        if (stop.error != 0) {
            KOR_THROW("Cannot read " + stop.path + ": " + StopCause(stop) + ".");
        }
        // The sizing refused every link it met; one put in since is refused the same way.
        FileSystem::CopyTree(scanFolder, MadeFolder(scans, name),
                             [&scanDirectory](const std::string& link) { RefuseLink(scanDirectory, link); });
    }
    staged.Place(copy, "Cannot copy project.  Cannot move the copy to");
    return copy;
}

std::string Workspace::AsidePath(const std::string& name) const {
    std::error_code ignored;
    const bool temporary = LinkOnTheWay(TemporaryDirectory()).empty() &&
                           fs::is_directory(fs::symlink_status(TemporaryDirectory(), ignored)) &&
                           !OnDifferentFileSystems(TemporaryDirectory(), ProjectsDirectory());
    return temporary ? TemporaryDirectory() + "/" + name : ProjectsDirectory() + "/." + name;
}

std::vector<std::string> Workspace::ProjectFiles(const Project& project) const {
    std::vector<std::string> paths;
    for (auto& file : ListProjectFiles(project, Unreadable::FailOnSpecial)) {
        paths.push_back(std::move(file.path));
    }
    return paths;
}

std::vector<Workspace::ProjectFile> Workspace::ListProjectFiles(const Project& project, Unreadable unreadable) const {
    std::vector<ProjectFile> files;
    const std::string directory = ProjectDirectory(project.index);
    FileSystem::WalkStop stop;
    const auto folder = FolderRefusingLinks(directory, directory, stop);
    if (stop.error != 0) {
        KOR_THROW("Cannot read " + directory + ": " + StopCause(stop) + ".");
    }
    // Only an archive or a copy fails on what it cannot read.
    const bool fail = unreadable != Unreadable::Skip;
    const Links links = fail ? Links::Refuse : Links::PassOver;
    mode_t special = 0;
    mode_t* const specials = unreadable == Unreadable::FailOnSpecial ? &special : nullptr;
    std::string where;
    const auto refuseSpecial = [&where, &special] {
        if (special != 0) {
            KOR_THROW(FileSystem::NotAFile(where, special));
        }
    };
    if (const int error = AppendOwnFiles(folder, files, where, links, specials)) {
        if (error == ELOOP) {
            RefuseLink(directory, where);
        }
        refuseSpecial();
        KOR_THROW("Cannot read " + where + ": " + std::strerror(error) + ".");
    }
    for (const auto& scan : project.ListScans({0}, false)) {
        const std::string scanDirectory = ScanDirectory(project.index, scan.scan);
        auto scanFolder = FileSystem::Walk(folder, "Scans/" + ScanName(scan.scan), stop);
        // An archive or a copy without one of the scans would lose it for good; a listing only
        // sizes what it can reach.
        if (stop.error == ELOOP && fail) {
            RefuseLink(scanDirectory, stop.path);
        }
        if (LeaveLinked(scanDirectory, stop)) {
            continue;
        }
        // A scan without its directory is repaired when the project opens; until then it
        // must not hide the whole project from the listing.
        if (stop.error == ENOENT || stop.error == ENOTDIR) {
            LOG(WARNING) << "The scan directory " << Quoted(scanDirectory) << " is missing.";
            continue;
        }
        const int unread =
            stop.error != 0 ? stop.error : AppendOwnFilesBelow(std::move(scanFolder), files, where, links, specials);
        if (unread == 0) {
            continue;
        }
        if (unread == ELOOP && links == Links::Refuse) {
            RefuseLink(scanDirectory, where);
        }
        refuseSpecial();
        if (fail) {
            KOR_THROW("Cannot read the scan directory " + scanDirectory + ": " + std::strerror(unread) + ".");
        }
        LOG(WARNING) << "Leaving out what cannot be read of the scan directory " << Quoted(scanDirectory) << ": "
                     << std::strerror(unread) << ".";
    }
    return files;
}

std::vector<std::string> Workspace::ProjectFiles(std::int32_t project) const {
    return ProjectFiles(RecoveredProject(project));
}

std::uint64_t Workspace::ProjectSize(const Project& project) const {
    std::uint64_t size = 0;
    for (const auto& file : ListProjectFiles(project, Unreadable::Fail)) {
        size += file.size;
    }
    return size;
}

std::uint64_t Workspace::ProjectSize(std::int32_t project) const {
    return ProjectSize(RecoveredProject(project));
}

} // namespace Kor::Sorn
