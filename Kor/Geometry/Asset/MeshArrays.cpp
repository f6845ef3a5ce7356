/*
 * Chooses the arrays a writer gets from a mesh without copying them: the result refers to the
 * mesh's own members or to shared empty ones. It must therefore not be used after the mesh is
 * gone.
 */
#include "Kor/Geometry/Asset/MeshArrays.h"

#include "Kor/Geometry/Mesh.h"

namespace Kor::Geometry::Asset {
namespace {

// Static objects, because the references that SelectArrays returns outlive its call.
const std::vector<Eigen::Vector3d> noVectors;
const std::vector<cv::Vec2f> noUVs;
const std::vector<Eigen::Vector3i> noTriangles;
const std::vector<Eigen::Vector2d> noTriangleUVs;
const std::string noTexture;

} // namespace

bool ExportsTexture(const Mesh& mesh, bool faces, bool textures) {
    if (!faces || !textures || mesh.vertices_.empty()) {
        return false;
    }
    const bool vertexUVs = mesh.uvs.size() == mesh.vertices_.size();
    // Two triangles need 6 entries. Without the test for triangles, a mesh with neither triangles
    // nor corner coordinates would pass as 0 == 0.
    const bool cornerUVs = !mesh.triangles_.empty() && mesh.triangle_uvs_.size() == 3 * mesh.triangles_.size();
    return (vertexUVs || cornerUVs) && mesh.HasTextureFile();
}

MeshArrays SelectArrays(const Mesh& mesh, bool normals, bool colors, bool faces, bool textures) {
    const bool texture = ExportsTexture(mesh, faces, textures);
    return MeshArrays{mesh.vertices_,
                      normals ? mesh.vertex_normals_ : noVectors,
                      colors ? mesh.vertex_colors_ : noVectors,
                      texture ? mesh.uvs : noUVs,
                      faces ? mesh.triangles_ : noTriangles,
                      texture ? mesh.triangle_uvs_ : noTriangleUVs,
                      texture ? mesh.texture : noTexture};
}

} // namespace Kor::Geometry::Asset
