#include "Kor/Sorn/OpenProject/ProjectFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;
using FileSystem::WalkStop;

ProjectFolders::ProjectFolders(const Workspace& workspace, std::int32_t project, std::string changeDirectory)
    : m_workspace(workspace), m_project(project), m_changeDirectory(std::move(changeDirectory)),
      m_folders(workspace.WorkspaceDirectory()) {}

const FolderHandle* ProjectFolders::Reached(const FolderHandle* folder, const std::string& path, const WalkStop& stop) {
    if (folder == nullptr) {
        const WalkStop why = stop;
        m_folders.Forget(why.path.empty() ? path : why.path);
        m_folders.Forget(path);
    }
    return folder;
}

const FolderHandle& ProjectFolders::Required(const FolderHandle* folder, const std::string& path,
                                             const WalkStop& stop) {
    if (folder == nullptr) {
        KOR_THROW(CannotUse(path, stop));
    }
    return *folder;
}

namespace {

// A folder that was deleted while it was held keeps no entry, and whatever is written in it is
// lost with it.
bool Deleted(const FolderHandle& folder) {
    struct stat status {};
    return folder.Status(status) == 0 && status.st_nlink == 0;
}

} // namespace

void ProjectFolders::ForgetDeleted(const std::string& path) {
    WalkStop stop;
    const FolderHandle* held = m_folders.Folder(path, stop);
    if (held == nullptr || !Deleted(*held)) {
        return;
    }
    // The shallowest folder deleted on the way goes with every folder held below it: a folder
    // deleted with all it held (the project's folder put back from a copy, say) is looked for
    // afresh from the root.
    const std::string& root = m_folders.Root();
    for (auto slash = path.find('/', root.size() + 1);; slash = path.find('/', slash + 1)) {
        const std::string above = path.substr(0, slash);
        const FolderHandle* folder = m_folders.Folder(above, stop);
        if (folder != nullptr && Deleted(*folder)) {
            m_folders.Forget(above);
            return;
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

const FolderHandle& ProjectFolders::Folder(const std::string& path) {
    WalkStop stop;
    return Required(Reach(path, stop), path, stop);
}

const FolderHandle* ProjectFolders::Reach(const std::string& path, WalkStop& stop) {
    ForgetDeleted(path);
    return Reached(m_folders.Folder(path, stop), path, stop);
}

const FolderHandle& ProjectFolders::MadeFolder(const std::string& path) {
    ForgetDeleted(path);
    WalkStop stop;
    bool made = false;
    return Required(Reached(m_folders.Made(path, stop, made), path, stop), path, stop);
}

const FolderHandle& ProjectFolders::ProjectFolder() {
    return Folder(m_workspace.ProjectDirectory(m_project));
}

bool ProjectFolders::ProjectRemoved() {
    const std::string path = m_workspace.ProjectDirectory(m_project);
    ForgetDeleted(path);
    WalkStop stop;
    if (m_folders.Folder(path, stop) == nullptr) {
        m_folders.Forget(path);
        // A link at its name leads to no folder of the workspace.
        return stop.error == ENOENT || stop.error == ENOTDIR || stop.error == ELOOP;
    }
    // The folder held is the project's wherever it lies; nothing at all at its name is a removal.
    const RecordFolders::Entry entry = m_folders.EntryOf(path);
    struct stat status {};
    return entry.folder != nullptr && entry.folder->Status(entry.name, status) == ENOENT;
}

const FolderHandle& ProjectFolders::Scans() {
    return Folder(m_workspace.ScansDirectory(m_project));
}

const FolderHandle& ProjectFolders::Scan(std::int32_t scan) {
    return Folder(m_workspace.ScanDirectory(m_project, scan));
}

const FolderHandle& ProjectFolders::MadeScans() {
    return MadeFolder(m_workspace.ScansDirectory(m_project));
}

std::int32_t ProjectFolders::NextScan() {
    return MaximumNameIndex(MadeScans(), Workspace::ScanPrefix(), 0) + 1;
}

const FolderHandle& ProjectFolders::Changes() {
    return MadeFolder(m_changeDirectory);
}

std::shared_ptr<const FolderHandle> ProjectFolders::SharedChanges() {
    const FolderHandle& changes = Changes();
    if (!m_sharedChanges) {
        m_sharedChanges = Shared(changes);
    }
    return m_sharedChanges;
}

std::shared_ptr<const FolderHandle> ProjectFolders::Shared(const FolderHandle& folder) {
    int error = 0;
    auto again = std::make_shared<FolderHandle>(folder.Again(error));
    if (error != 0) {
        KOR_THROW(CannotUse(folder.Path(), {error, folder.Path()}));
    }
    return again;
}

void ProjectFolders::ForgetChanges() {
    m_folders.Forget(m_changeDirectory);
    m_sharedChanges.reset();
}

void ProjectFolders::DeleteFolder(const std::string& path) {
    WalkStop stop;
    const FolderHandle* folder = m_folders.Folder(path, stop);
    const RecordFolders::Entry holder = m_folders.EntryOf(path);
    if (folder != nullptr && holder.folder != nullptr) {
        m_workspace.RemoveChangeDirectory(*holder.folder, holder.name, *folder);
    } else {
        // Missing, or stopped on the way, when it was looked for: what stands there now is
        // reached from the root, and a link there is left alone.
        m_folders.Forget(path);
        m_workspace.RemoveChangeDirectory(path);
    }
    m_folders.Forget(path);
    if (path == m_changeDirectory) {
        m_sharedChanges.reset();
    }
}

std::string LastPart(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

} // namespace Kor::Sorn
