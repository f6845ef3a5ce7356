#pragma once

#include <memory>
#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

// A working file of the workspace's temporary directory, such as an archive that a task builds
// and sends, written and read back through one descriptor and removed when its operation ends,
// however it ends.
//
// The temporary directory is reached from the workspace root through folders alone, never through
// a symbolic link (made there when missing), and held: the leftover of an earlier run is removed,
// the file made, and at the end removed again, each as an entry of that very folder. A temporary
// directory that another process swaps for a link meanwhile leads no write, read or removal into
// a folder of the user's. A link on the way fails with "Cannot use <path>: <link> is a symbolic
// link, which is never followed.".
class WorkingFile {
public:
    WorkingFile(const Workspace& workspace, const std::string& name);
    ~WorkingFile();
    WorkingFile(const WorkingFile&) = delete;
    WorkingFile& operator=(const WorkingFile&) = delete;

    // The workspace path of the file, for messages.
    const std::string& Path() const { return m_path; }
    // The file, open for reading and writing.
    const UniqueDescriptor& File() const { return m_file; }

private:
    FileSystem::FolderHandle m_folder;
    std::string m_name;
    std::string m_path;
    UniqueDescriptor m_file;
};

} // namespace Kor::Sorn
