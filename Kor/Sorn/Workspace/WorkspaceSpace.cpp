/*
 * Measures the free space of a folder through a handle opened with links refused, so a path that
 * cannot be walked throws instead of yielding a figure.
 */
#include <system_error>

#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

std::uint64_t Workspace::AvailableSpaceIn(const std::string& folder) const {
    FileSystem::WalkStop stop;
    const auto held = FolderRefusingLinks(folder, folder, stop);
    if (stop.error != 0) {
        FileSystem::ThrowStepError("read", folder, std::error_code(stop.error, std::generic_category()));
    }
    return AvailableSpace(held);
}

} // namespace Kor::Sorn
