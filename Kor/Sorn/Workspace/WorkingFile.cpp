/*
 * Makes a fresh file in the workspace's temporary folder, holds it open for reading and writing,
 * and removes it when the object goes. The constructor and destructor both work through the same
 * held folder, so the name is looked up there and not by the path.
 */
#include "Kor/Sorn/Workspace/WorkingFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace Kor::Sorn {

WorkingFile::WorkingFile(const Workspace& workspace, const std::string& name)
    : m_name(name), m_path(workspace.TemporaryDirectory() + "/" + name) {
    RecordFolders folders(workspace.WorkspaceDirectory());
    FileSystem::WalkStop stop;
    bool made = false;
    const FileSystem::FolderHandle* folder = folders.Made(workspace.TemporaryDirectory(), stop, made);
    if (folder == nullptr) {
        KOR_THROW(CannotUse(m_path, stop));
    }
    int error = 0;
    // The pointer came from the local folders object, so the member takes a handle of its own that
    // lasts until the destructor.
    m_folder = folder->Again(error);
    if (error != 0) {
        FileSystem::ThrowStepError("read", workspace.TemporaryDirectory(),
                                   std::error_code(error, std::generic_category()));
    }
    // Clears what stands at the name, or throws, since O_EXCL below refuses an existing entry.
    RemoveTree(m_folder, m_name);
    if ((error = m_folder.OpenFile(m_name, O_RDWR | O_CREAT | O_EXCL, m_file)) != 0) {
        FileSystem::ThrowStepError("create", m_path, std::error_code(error, std::generic_category()));
    }
}

WorkingFile::~WorkingFile() {
    // Only the file made here goes: what another process put in its place meanwhile stays.
    struct stat mine {};
    struct stat there {};
    // The descriptor is still open, so the file's inode number cannot have passed to another file.
    if (fstat(m_file.Get(), &mine) != 0 || m_folder.Status(m_name, there) != 0 || mine.st_dev != there.st_dev ||
        mine.st_ino != there.st_ino) {
        return;
    }
    if (const int error = m_folder.Unlink(m_name); error != 0 && error != ENOENT) {
        LOG(WARNING) << "Cannot remove the working file " << Quoted(m_path) << ": " << std::strerror(error) << ".";
    }
}

} // namespace Kor::Sorn
