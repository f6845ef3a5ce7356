#include "Kor/Sorn/OpenProject/ProjectFolders.h"

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Workspace.h"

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
    KOR_THROW("Cannot use " + path + ": " + StopCause(why) + ".");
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

const FolderHandle& ProjectFolders::Changes() {
    return MadeFolder(m_changeDirectory);
}

std::shared_ptr<const FolderHandle> ProjectFolders::SharedChanges() {
    const FolderHandle& changes = Changes();
    if (!m_sharedChanges) {
        int error = 0;
        auto again = std::make_shared<FolderHandle>(changes.Again(error));
        if (error != 0) {
            KOR_THROW("Cannot use " + m_changeDirectory + ": " + StopCause({error, m_changeDirectory}) + ".");
        }
        m_sharedChanges = std::move(again);
    }
    return m_sharedChanges;
}

void ProjectFolders::ForgetChanges() {
    m_folders.Forget(m_changeDirectory);
    m_sharedChanges.reset();
}

std::string LastPart(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

} // namespace Kor::Sorn
