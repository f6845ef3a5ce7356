#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr int parametersIndent = 4;

// What is not this system's own in a folder stays, named in one warning however much there is.
void WarnOfUnrecognised(const std::string& folder, const std::vector<std::string>& names) {
    if (!names.empty()) {
        LOG(WARNING) << "Leaving unrecognised entries in " << Quoted(folder) << ": "
                     << NamesInBrief(names, "entry", "entries") << ".";
    }
}

// Older scans stored the turntable's number of scans as "steps". The file is read from its
// descriptor, opened in the scan's folder held open, and written back into that folder.
void MigrateScanParameters(const FileSystem::FolderHandle& scan, const std::string& name,
                           const UniqueDescriptor& file) {
    const std::string path = scan.PathOf(name);
    json document;
    ReadJson(path, file.Get(), document);
    const auto settings = document.is_object() ? document.find("settings") : document.end();
    if (settings == document.end() || !settings->is_object()) {
        return;
    }
    const auto turntable = settings->find("turntable");
    if (turntable == settings->end() || !turntable->is_object()) {
        return;
    }
    const auto steps = turntable->find("steps");
    if (steps == turntable->end()) {
        return;
    }
    (*turntable)["scans"] = *steps;
    turntable->erase("steps");
    FileSystem::AtomicFile rewritten(scan, name);
    rewritten.Write(JsonText(path, document, parametersIndent));
    rewritten.Commit();
}

// Whether the scan's mesh file is there, looked at through the scans folder held open. A folder
// on the way that may not be read, or a failing disk, gives no answer, and the repair judges no
// scan on a guess: it stops with the scan's directory named.
bool HasMeshFile(const FileSystem::FolderHandle& scans, const std::string& scan, const std::string& mesh) {
    FileSystem::WalkStop stop;
    const auto folder = FileSystem::Walk(scans, scan, stop);
    struct stat status {};
    const int error = stop.error != 0 ? stop.error : folder.Status(mesh, status);
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
        // A link swapped in since the scan's folder was examined is named as one.
        KOR_THROW("Cannot read the scan directory " + scans.PathOf(scan) + ": " +
                  (stop.error != 0 ? StopCause(stop) : std::strerror(error)) + ".");
    }
    return error == 0;
}

// Only what the repair could read whole is its to delete: a folder with any part that cannot be
// listed or examined is left as it is. 0, or the error of the first part that cannot.
int UnreadablePart(const FileSystem::FolderHandle& folder, const std::string& name) {
    struct stat status {};
    if (const int error = folder.Status(name, status)) {
        return error;
    }
    if (!S_ISDIR(status.st_mode)) {
        return 0;
    }
    int error = 0;
    const auto below = folder.Child(name, error);
    std::vector<std::string> names;
    if (error == 0) {
        error = below.Names(names);
    }
    for (std::size_t i = 0; error == 0 && i < names.size(); ++i) {
        error = UnreadablePart(below, names[i]);
    }
    return error;
}

bool HasGroup(const Project& project, std::int32_t index) {
    for (Iterator<const Project::Group> group(project.groups); group; ++group) {
        if (group->index == index) {
            return true;
        }
    }
    return false;
}

} // namespace

bool Workspace::RepairProject(Project& project) {
    RequireRoot();
    const std::string scans = ScansDirectory(project.index);
    FileSystem::WalkStop stop;
    const auto projectFolder = FolderRefusingLinks(ProjectDirectory(project.index), scans, stop);
    if (stop.error != 0) {
        KOR_THROW("Cannot read the scans directory " + scans + ": " + StopCause(stop) + ".");
    }
    const std::string name = fs::path(scans).filename().string();
    // A zip archive carries no empty folders, so a project without scans can arrive from another
    // workspace without its scans folder.
    if (const int error = projectFolder.MakeFolder(name); error != 0 && error != EEXIST) {
        FileSystem::ThrowStepError("create directory", scans, std::error_code(error, std::generic_category()));
    }
    int error = 0;
    const auto folder = projectFolder.Child(name, error, scans);
    if (error == ELOOP) {
        RefuseLink(scans, scans);
    }
    if (error != 0) {
        KOR_THROW("Cannot read the scans directory " + scans + ": " + std::strerror(error) + ".");
    }
    return RepairProject(project, folder);
}

bool Workspace::RepairProject(Project& project, const FileSystem::FolderHandle& folder) {
    RequireRoot();
    bool changed = project.ReplaceDuplicateGroupIndexes() > 0;
    changed = project.RemoveDuplicateScans() > 0 || changed;

    std::map<std::int32_t, std::int32_t> scanGroups;
    for (const auto& scan : project.ListScans({0}, false)) {
        scanGroups.emplace(scan.scan, scan.index);
    }
    // The scans are listed, judged and deleted through the folder held open: one that another
    // process swaps for a link meanwhile leads no step out of the workspace.
    const std::string scans = ScansDirectory(project.index);
    std::vector<std::string> names;
    if (const int listing = folder.Names(names)) {
        KOR_THROW("Cannot read the scans directory " + scans + ": " + std::strerror(listing) + ".");
    }
    std::vector<std::string> stray;
    std::vector<std::string> unrecognised;
    for (const auto& name : names) {
        const std::string path = folder.PathOf(name);
        // A scans directory that may be listed but not searched names its scans, yet none of them
        // can be looked at: the directory is what cannot be read, not whichever scan comes first.
        struct stat status {};
        if (const int error = folder.Status(name, status)) {
            KOR_THROW("Cannot read the scans directory " + scans + ": " + std::strerror(error) + ".");
        }
        const std::int32_t scan = NameIndex(name, ScanPrefix());
        // Only folders named exactly as this system names scans are its own to judge or delete;
        // anything else in the folder, a link included, belongs to someone else.
        if (scan < 1 || name != ScanName(scan)) {
            unrecognised.push_back(name);
            continue;
        }
        // A scan's folder reached through a link is not followed. It may have been put there for
        // a moment (the folder moved and linked back, or swapped for a link while the engine
        // starts): the project is left as it is, scan and all, rather than lose the scan. Any other
        // link is no scan of the project, and stays.
        if (S_ISLNK(status.st_mode)) {
            if (scanGroups.count(scan) > 0) {
                RefuseLink(path, path);
            }
            LeaveLinked(path, {ELOOP, path});
            continue;
        }
        const auto group = scanGroups.find(scan);
        if (group == scanGroups.end() || !HasMeshFile(folder, name, ScanName(scan) + ".ply")) {
            stray.push_back(name);
            continue;
        }
        scanGroups.erase(group);
        // The parameters file is opened through the scan's folder held open: a link swapped in on
        // the way refuses the project as one found there would, and a link in the file's place is
        // left alone.
        const std::string parameters = ScanParametersFilename(project.index, scan);
        const std::string parametersName = fs::path(parameters).filename().string();
        FileSystem::WalkStop walk;
        const auto scanFolder = FileSystem::Walk(folder, name, walk);
        if (walk.error == ELOOP) {
            RefuseLink(parameters, walk.path);
        }
        // A named pipe, a socket or a device is named before anything opens it: opening a device
        // may act on it. Like any other file that cannot be read, it stays as it is.
        if (const mode_t special = walk.error == 0 ? FileSystem::SpecialAt(scanFolder, parametersName) : 0) {
            LOG(WARNING) << "Cannot update scan parameters " << Quoted(parameters) << ": "
                         << EscapedControls(FileSystem::NotAFile(parameters, special));
            continue;
        }
        UniqueDescriptor file;
        const int unopened =
            walk.error != 0 ? walk.error : scanFolder.OpenFile(parametersName, O_RDONLY | O_NONBLOCK | O_NOCTTY, file);
        if (unopened == ELOOP) {
            LeaveLinked(parameters, {ELOOP, parameters});
        } else if (unopened != 0 && unopened != ENOENT) {
            LOG(WARNING) << "Cannot update scan parameters " << Quoted(parameters) << ": Cannot read from "
                         << EscapedControls(parameters) << ": " << std::strerror(unopened) << ".";
        } else if (unopened == 0) {
            // A damaged parameters file belongs to one scan and must not stop the repair of the rest.
            try {
                MigrateScanParameters(scanFolder, parametersName, file);
            } catch (const std::exception& error) {
                LOG(WARNING) << "Cannot update scan parameters " << Quoted(parameters) << ": "
                             << EscapedControls(error.what());
            }
        }
    }
    WarnOfUnrecognised(scans, unrecognised);
    for (const auto& name : stray) {
        const std::string named = Quoted(folder.PathOf(name));
        if (const int error = UnreadablePart(folder, name)) {
            LOG(WARNING) << "Leaving scan in filesystem but not in project that cannot be read: " << named << ": "
                         << std::strerror(error);
            continue;
        }
        LOG(INFO) << "Removing scan in filesystem but not in project:" << named;
        // A part that cannot be deleted leaves the rest where it is; the scan belongs to no group,
        // so the project opens all the same, and a later repair tries again.
        const auto left = DeleteTree(folder, name);
        if (!left.empty()) {
            LOG(WARNING) << "Leaving scan in filesystem but not in project that cannot be removed: " << named << ": "
                         << Quoted(left.front().path) << ": " << left.front().cause;
        }
    }
    for (const auto& [scan, group] : scanGroups) {
        // A scan group nested below another one may have gone with it already.
        if (HasGroup(project, group)) {
            project.RemoveGroup(group);
            changed = true;
        }
    }
    return changed;
}

void Workspace::RepairProjects() {
    RequireRoot();
    // The projects are listed through their folder reached from the root without following a
    // link, and each is repaired from the root the same way.
    const std::string directory = ProjectsDirectory();
    FileSystem::WalkStop stop;
    const auto projects = FolderBelowRoot(directory, stop);
    if (LeaveLinked(directory, stop)) {
        return;
    }
    // A projects folder that cannot be read now stops no start: its projects cannot be served
    // until it can, and the next start repairs them.
    std::vector<std::string> names;
    const int listing = stop.error != 0 ? stop.error : projects.Names(names);
    std::vector<std::string> unrecognised;
    for (const auto& name : names) {
        const std::string path = projects.PathOf(name);
        const std::int32_t number = NameIndex(name, ProjectPrefix());
        struct stat status {};
        const bool examined = projects.Status(name, status) == 0;
        if (number < 1 || !examined || (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode))) {
            unrecognised.push_back(name);
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            LeaveLinked(path, {ELOOP, path});
            continue;
        }
        // Its files are half changed until its change is put back: a repair would drop scans
        // whose files are away for the moment, and a save would hide the project file that its
        // record knows the folder by.
        if (ChangeLeft(number)) {
            LOG(ERROR) << "Leaving project with a change that is not put back unrepaired: " << Quoted(path);
            continue;
        }
        // A project that cannot be opened, repaired or saved now may well be readable later
        // (a full disk, a file being restored): it is reported and left as it is.
        try {
            Project project = OpenProject(number);
            if (RepairProject(project)) {
                SaveProject(project);
            }
        } catch (const std::exception& error) {
            LOG(WARNING) << "Repair projects exception: " << EscapedControls(error.what());
            LOG(ERROR) << "Leaving project that cannot be repaired in the workspace: " << Quoted(path);
        }
    }
    WarnOfUnrecognised(directory, unrecognised);
    if (listing != 0) {
        LOG(WARNING) << "Cannot read the projects directory " << Quoted(directory) << ": " << std::strerror(listing)
                     << ". Its projects are left unrepaired until a later start.";
    }
}

} // namespace Kor::Sorn
