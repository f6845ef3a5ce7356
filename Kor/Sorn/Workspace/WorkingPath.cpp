#include "Kor/Sorn/Workspace/WorkingPath.h"

#include <filesystem>
#include <iomanip>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

WorkingPath::WorkingPath(const Workspace& workspace, const std::string& name)
    : m_path(workspace.TemporaryDirectory() + "/" + name) {
    workspace.RequireNoLink(m_path);
    CreateDirectory(workspace.TemporaryDirectory());
    Remove();
}

WorkingPath::~WorkingPath() {
    Remove();
}

void WorkingPath::Remove() const noexcept {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
    if (error) {
        LOG(WARNING) << "Cannot remove the working path " << std::quoted(m_path) << ": " << error.message() << ".";
    }
}

} // namespace Kor::Sorn
