#include "Kor/Measure/DepthMap.h"

#include <string>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMapInternal.h"

namespace Kor::Measure {

namespace {

// Both renderers index the vertices with the triangles unchecked; the GL one would hand a bad
// index to the driver, which reads whatever lies there.
void CheckTriangles(const Geometry::Mesh& mesh) {
    const auto vertexCount = mesh.vertices_.size();
    for (std::size_t t = 0; t < mesh.triangles_.size(); ++t) {
        for (int corner = 0; corner < 3; ++corner) {
            const int index = mesh.triangles_[t][corner];
            if (index < 0 || static_cast<std::size_t>(index) >= vertexCount) {
                KOR_THROW("Cannot render depth map.  Triangle " + std::to_string(t) + " refers to vertex " +
                          std::to_string(index) + ", but the mesh has " + std::to_string(vertexCount) +
                          " vertices.");
            }
        }
    }
}

} // namespace

cv::Mat DepthMap(const Camera& camera, const Geometry::Mesh& mesh, bool useGL) {
    if (camera.resolution.width <= 0 || camera.resolution.height <= 0) {
        KOR_THROW("Cannot render depth map.  The camera's resolution " + std::to_string(camera.resolution.width) +
                  " x " + std::to_string(camera.resolution.height) + " has no pixels.");
    }
    CheckTriangles(mesh);
    return useGL ? DepthMapInternal::RenderGL(camera, mesh) : DepthMapInternal::RenderCPU(camera, mesh);
}

} // namespace Kor::Measure
