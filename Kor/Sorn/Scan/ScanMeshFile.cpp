/*
 * Replaces a scan's stored mesh in two steps, a full write and then a rename.
 */
#include "Kor/Sorn/Scan/ScanMeshFile.h"

#include <filesystem>

#include "Kor/Sorn/Workspace/FileExchange.h"

namespace Kor::Sorn {

void ReplaceScanMesh(const Workspace& workspace, std::int32_t project, std::int32_t scan, const Geometry::Mesh& mesh) {
    const auto temporary = workspace.ScanDirectory(project, scan) + "/Temp.ply";
    mesh.Write(temporary, true, true, true, true);
    try {
        RenameFile(temporary, workspace.ScanFilename(project, scan));
    } catch (...) {
        // The error code overload does not throw here, so the caller gets the rename's own error.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

} // namespace Kor::Sorn
