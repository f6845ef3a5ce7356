#include "Kor/Sorn/Workspace/WorkingPath.h"

#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

WorkingPath::WorkingPath(const Workspace& workspace, const std::string& name)
    : m_workspace(workspace), m_path(workspace.TemporaryDirectory() + "/" + name) {
    workspace.RequireNoLink(m_path);
    CreateDirectory(workspace.TemporaryDirectory());
    Remove();
}

WorkingPath::~WorkingPath() {
    Remove();
}

void WorkingPath::Remove() const noexcept {
    // What cannot go is logged by the deletion itself, and a later start tries again.
    try {
        m_workspace.RemoveWhatCan(m_path);
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot remove the working path " << Quoted(m_path) << ": " << error.what();
    }
}

} // namespace Kor::Sorn
