#pragma once

#include <cstdint>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

// Writes the mesh as Temp.ply beside the scan's mesh file and renames it over that file, so the
// scan holds either its old mesh or the whole new one.
void ReplaceScanMesh(const Workspace& workspace, std::int32_t project, std::int32_t scan, const Geometry::Mesh& mesh);

} // namespace Kor::Sorn
