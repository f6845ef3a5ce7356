#include "Kor/Sorn/Workspace/WorkingPath.h"

#include <cerrno>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/String.h"

namespace Kor::Sorn {

WorkingPath::WorkingPath(const Workspace& workspace, const std::string& name)
    : m_workspace(workspace), m_path(workspace.TemporaryDirectory() + "/" + name) {
    workspace.RequireNoLink(m_path);
    // Made in the root held, not by its path, which would follow a link put in its place since
    // the check and make a folder behind it.
    const std::string& root = workspace.WorkspaceDirectory();
    const std::string temporary = workspace.TemporaryDirectory();
    const auto held = workspace.HeldFolder(root, m_path);
    const int made = held.MakeFolder(temporary.substr(root.size() + 1));
    if (made != 0 && made != EEXIST) {
        FileSystem::ThrowStepError("create directory", temporary, std::error_code(made, std::generic_category()));
    }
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
        LOG(WARNING) << "Cannot remove the working path " << Quoted(m_path) << ": " << EscapedControls(error.what());
    }
}

} // namespace Kor::Sorn
