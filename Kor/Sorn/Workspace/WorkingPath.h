#pragma once

#include <string>

#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

// A working file or folder of the workspace's temporary directory, which is removed when its
// operation ends, however it ends; a leftover of an earlier run is removed first. A link on the
// way is refused before anything is removed or written, so that nothing outside is touched.
class WorkingPath {
public:
    WorkingPath(const Workspace& workspace, const std::string& name);
    ~WorkingPath();
    WorkingPath(const WorkingPath&) = delete;
    WorkingPath& operator=(const WorkingPath&) = delete;

    const std::string& Path() const { return m_path; }

private:
    void Remove() const noexcept;

    const Workspace& m_workspace;
    std::string m_path;
};

} // namespace Kor::Sorn
