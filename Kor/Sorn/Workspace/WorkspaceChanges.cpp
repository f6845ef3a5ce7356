#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDescent.h"
#include "Kor/Sorn/Workspace/StagedProject.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

const std::string hiddenChangeFolder = ".Temporary";
const std::string removedPrefix = ".Removed-";
const std::string stagedPrefix = "." + StagedProject::NamePrefix();

// Whether a change directory holds a record that is not put back, or one that cannot be read or
// that a link lies on the way to, which start-up leaves for a later put-back rather than delete.
bool HoldsLeftChange(const std::string& root, const std::string& directory) {
    try {
        if (ChangeJournal::Left(directory, root)) {
            LOG(ERROR) << "Keeping " << Quoted(directory) << ", which holds a change that is not put back.";
            return true;
        }
        return false;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Keeping " << Quoted(directory) << ": " << EscapedControls(error.what());
        return true;
    }
}

} // namespace

std::vector<UndeletablePart> Workspace::DeleteChangeDirectory(const std::string& directory) const {
    // The directory is held open from here on, and so is its record's folder: what is judged a
    // stray is what stays, and nothing behind a link swapped in meanwhile is deleted.
    std::string name;
    FileSystem::WalkStop stop;
    const auto holder = HolderBelowRoot(directory, name, stop);
    if (LeaveLinked(directory, stop) || stop.error == ENOENT || stop.error == ENOTDIR) {
        return {};
    }
    if (stop.error != 0) {
        return {{directory, std::strerror(stop.error)}};
    }
    int error = 0;
    const auto changes = holder.Child(name, error);
    if (error == ENOENT) {
        return {};
    }
    if (error == ENOTDIR) {
        return PartsLeftAfterDeleting(holder, name);
    }
    if (LeaveLinked(directory, {error, directory})) {
        return {};
    }
    if (error != 0) {
        return {{directory, std::strerror(error)}};
    }
    auto left = DeleteChangeDirectory(holder, name, changes);
    WarnOfPartsLeft(directory, left);
    return left;
}

std::vector<UndeletablePart> Workspace::DeleteChangeDirectory(const FileSystem::FolderHandle& holder,
                                                              const std::string& name,
                                                              const FileSystem::FolderHandle& changes) const {
    const std::string directory = holder.PathOf(name);
    // Another file system attached there is not the project's to empty.
    TreeDescent::Status held{};
    TreeDescent::Status above{};
    int error = Examine(changes, held);
    if (error == 0) {
        error = Examine(holder, above);
    }
    if (error != 0) {
        return {{directory, std::strerror(error)}};
    }
    if (IsMountPoint(held, above)) {
        return {{directory, "it is a mount point, where another file system is attached"}};
    }
    const std::string record = ChangeFolder(directory);
    std::vector<std::string> names;
    const auto records = changes.Child(fs::path(record).filename().string(), error);
    if (error == 0) {
        error = records.Names(names);
    }
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
        LOG(ERROR) << "Keeping " << Quoted(directory)
                   << ", whose record of a change cannot be read: " << EscapedControls(record) << ": "
                   << (error == ELOOP ? LinkCause("it") : std::strerror(error)) << ".";
        return {};
    }
    names.erase(std::remove_if(names.begin(), names.end(), IsRecordName), names.end());
    // What another program or the user put into the record's folder is theirs: the folder stays
    // with it, and the rest goes.
    const bool strays = !names.empty();
    if (strays) {
        WarnOfStrays(record, names);
    }
    std::vector<std::string> entries;
    std::vector<UndeletablePart> left;
    if (const int listing = changes.Names(entries)) {
        left.push_back({directory, std::strerror(listing)});
    }
    for (const auto& entry : entries) {
        if (!strays || changes.PathOf(entry) != record) {
            const auto parts = DeleteTree(changes, entry);
            left.insert(left.end(), parts.begin(), parts.end());
        }
    }
    if (strays || !left.empty()) {
        return left;
    }
    // The directory was emptied through the folder held, wherever it lies by now; its name goes
    // only while it still names that very folder. A link or another folder put there meanwhile
    // is someone else's, and stays with whatever it leads to.
    TreeDescent::Status found{};
    error = Examine(holder, name, found);
    if (error == ENOENT) {
        return left;
    }
    if (error == 0 && S_ISLNK(found.stx_mode)) {
        LeaveLinked(directory, {ELOOP, directory});
    } else if (error == 0 && !SameFolder(found, held)) {
        left.push_back({directory, "another folder took its place meanwhile, and is left as it is"});
    } else if (error == 0) {
        error = holder.RemoveFolder(name);
    }
    if (error != 0 && error != ENOENT) {
        left.push_back({directory, FileSystem::ChangeCause(directory, error)});
    }
    return left;
}

void Workspace::RemoveChangeDirectory(const std::string& directory) const {
    RequireRoot();
    DeleteChangeDirectory(directory);
}

void Workspace::RemoveChangeDirectory(const FileSystem::FolderHandle& holder, const std::string& name,
                                      const FileSystem::FolderHandle& changes) const {
    RequireRoot();
    WarnOfPartsLeft(holder.PathOf(name), DeleteChangeDirectory(holder, name, changes));
}

std::string Workspace::ProjectChangeDirectory(std::int32_t project) const {
    if (OnDifferentFileSystems(TemporaryDirectory(), ProjectDirectory(project))) {
        return ProjectDirectory(project) + "/" + hiddenChangeFolder;
    }
    return TemporaryProjectDirectory(project);
}

ChangeScope Workspace::ProjectChangeScope(std::int32_t project) const {
    return {m_root,
            {ProjectDirectory(project), TemporaryProjectDirectory(project)},
            ProjectDirectory(project),
            ProjectFilename(project)};
}

bool Workspace::ChangeLeft(std::int32_t project) const {
    for (const auto& directory :
         {TemporaryProjectDirectory(project), ProjectDirectory(project) + "/" + hiddenChangeFolder}) {
        if (HoldsLeftChange(m_root, directory)) {
            return true;
        }
    }
    return false;
}

void Workspace::PutBackChange(std::int32_t project) const {
    RecordFolders folders(m_root);
    PutBackChange(project, folders);
}

void Workspace::PutBackChange(std::int32_t project, RecordFolders& folders) const {
    // A record behind a link cannot be told from none: the put-back refuses the project, naming
    // the link, and follows it nowhere.
    for (const auto& directory :
         {TemporaryProjectDirectory(project), ProjectDirectory(project) + "/" + hiddenChangeFolder}) {
        ChangeJournal::PutBackLeft(ProjectChangeScope(project), directory, folders);
    }
}

void Workspace::RecoverProject(std::int32_t project) const {
    // No project has a number below 1, nor a change to put back: reading it says so.
    if (project >= 1) {
        // A project behind a link is refused for that first, as a reading of it is.
        RequireNoLink(ProjectFilename(project));
        PutBackChange(project);
    }
}

Project Workspace::RecoveredProject(std::int32_t project) const {
    RecoverProject(project);
    return OpenProject(project);
}

void Workspace::PutBackChanges() const {
    std::set<std::int32_t> projects;
    for (const auto& directory : {TemporaryDirectory(), ProjectsDirectory()}) {
        // The names behind a link are no projects of this workspace; the put-back of each project
        // refuses a link on its way.
        FileSystem::WalkStop stop;
        const auto folder = FolderBelowRoot(directory, stop);
        std::vector<std::string> names;
        if (folder.IsOpen()) {
            folder.Names(names);
        }
        for (const auto& name : names) {
            if (const std::int32_t project = NameIndex(name, ProjectPrefix()); project >= 1) {
                projects.insert(project);
            }
        }
    }
    for (const auto project : projects) {
        try {
            PutBackChange(project);
        } catch (const std::exception& error) {
            LOG(ERROR) << "Leaving project " << project << " as it is: " << EscapedControls(error.what());
        }
    }
}

void Workspace::RemoveLeftovers() const {
    FileSystem::WalkStop stop;
    const auto projects = FolderBelowRoot(ProjectsDirectory(), stop);
    std::vector<std::string> names;
    if (LeaveLinked(ProjectsDirectory(), stop) || !projects.IsOpen() || projects.Names(names) != 0) {
        return;
    }
    for (const auto& name : names) {
        if (name.compare(0, removedPrefix.size(), removedPrefix) == 0 ||
            name.compare(0, stagedPrefix.size(), stagedPrefix) == 0) {
            DeleteWhatCan(projects, name);
        } else if (NameIndex(name, ProjectPrefix()) >= 1) {
            const std::string folder = projects.PathOf(name) + "/" + hiddenChangeFolder;
            FileSystem::WalkStop hidden;
            FileSystem::Walk(projects, name + "/" + hiddenChangeFolder, hidden);
            if (hidden.error != ENOENT && hidden.error != ENOTDIR && !HoldsLeftChange(m_root, folder)) {
                DeleteChangeDirectory(folder);
            }
        }
    }
}

void Workspace::ClearTemporaryDirectory() {
    RequireRoot();
    const std::string directory = TemporaryDirectory();
    FileSystem::WalkStop stop;
    const auto temporary = FolderBelowRoot(directory, stop);
    if (LeaveLinked(directory, stop) || stop.error == ENOENT || stop.error == ENOTDIR) {
        return;
    }
    std::vector<std::string> names;
    const int error = stop.error != 0 ? stop.error : temporary.Names(names);
    if (error != 0) {
        KOR_THROW("Cannot read the temporary directory " + directory + ": " + std::strerror(error) + ".");
    }
    // Everything that can go goes before the first part that cannot is reported.
    std::optional<UndeletablePart> kept;
    for (const auto& name : names) {
        const std::string path = temporary.PathOf(name);
        // The files of a change that could not be put back are all that is left of some of the
        // project's files: they stay until the change is put back. A record set aside stays for
        // whoever wants it.
        const bool project = NameIndex(name, ProjectPrefix()) >= 1;
        if (ChangeJournal::IsSetAside(name) || (project && HoldsLeftChange(m_root, path))) {
            continue;
        }
        const auto left = project ? DeleteChangeDirectory(path) : PartsLeftAfterDeleting(temporary, name);
        if (!left.empty() && !kept) {
            kept = left.front();
        }
    }
    if (kept) {
        KOR_THROW("Cannot delete " + kept->path + ": " + kept->cause + ".");
    }
}

} // namespace Kor::Sorn
