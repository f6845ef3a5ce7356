#pragma once

#include <cstdint>

#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Testing {

// Gives the scan of the project one photo of 32 x 24 pixels and the parameters of the camera that
// took it, 3 units in front of the origin and facing it, as a scanned scan keeps them for a merge
// that textures it.
void WriteScanPhoto(const Sorn::Workspace& workspace, std::int32_t project, std::int32_t scan);

} // namespace Kor::Testing
