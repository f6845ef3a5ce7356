#include "Kor/Sorn/OpenProject/ProjectFolders.h"

#include <algorithm>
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

const FolderHandle& ProjectFolders::Reached(const FolderHandle* folder, const std::string& path, const WalkStop& stop) {
    if (folder != nullptr) {
        return *folder;
    }
    const WalkStop why = stop;
    m_folders.Forget(why.path.empty() ? path : why.path);
    m_folders.Forget(path);
    KOR_THROW(CannotUse(path, why));
}

const FolderHandle& ProjectFolders::Folder(const std::string& path) {
    WalkStop stop;
    return Reached(m_folders.Folder(path, stop), path, stop);
}

const FolderHandle& ProjectFolders::MadeFolder(const std::string& path) {
    WalkStop stop;
    bool made = false;
    return Reached(m_folders.Made(path, stop, made), path, stop);
}

const FolderHandle& ProjectFolders::ProjectFolder() {
    return Folder(m_workspace.ProjectDirectory(m_project));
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
    const FolderHandle& scans = MadeScans();
    std::vector<std::string> names;
    if (const int error = scans.Names(names)) {
        KOR_THROW("Cannot read " + scans.Path() + ": " + std::strerror(error) + ".");
    }
    std::int32_t maximum = 0;
    for (const auto& name : names) {
        // A link of a scan's name takes the name as well as a folder does.
        struct stat status {};
        if (scans.Status(name, status) == 0 && (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode))) {
            maximum = std::max(maximum, NameIndex(name, Workspace::ScanPrefix()));
        }
    }
    return maximum + 1;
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

std::string LastPart(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

} // namespace Kor::Sorn
