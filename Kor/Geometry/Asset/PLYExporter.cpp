/*
 * Gathers meshes in memory and writes them as one PLY file only when Write is called.
 */
#include "Kor/Geometry/Asset/MeshArrays.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/PLYExporter.h"

namespace Kor::Geometry::Asset {
namespace {

// Texture coordinates of the meshes already gathered cannot follow the appended ones.
void DropTexture(Mesh& mesh) {
    mesh.uvs.clear();
    mesh.triangle_uvs_.clear();
    mesh.textures_.clear();
    mesh.texture.clear();
}

} // namespace

PLYExporter::~PLYExporter() = default;

void PLYExporter::AddMesh(const Mesh& mesh) {
    // A gathered mesh without vertices is replaced whole, so the first mesh with vertices keeps
    // its texture data.
    if (m_mesh.vertices_.empty()) {
        m_mesh = mesh;
        return;
    }
    DropTexture(m_mesh);
    m_mesh += mesh;
}

void PLYExporter::AddMesh(Mesh&& mesh) {
    if (m_mesh.vertices_.empty()) {
        m_mesh = std::move(mesh);
        return;
    }
    DropTexture(m_mesh);
    // The named rvalue reference is an lvalue here, so its data is appended, not moved.
    m_mesh += mesh;
}

void PLYExporter::Write(const std::string& path) {
    const MeshArrays arrays = SelectArrays(m_mesh, normals, colors, faces, textures);
    WritePLY(path, arrays.positions, arrays.normals, arrays.colors, arrays.uvs, arrays.triangles, arrays.triangleUVs,
             arrays.texture);
}

} // namespace Kor::Geometry::Asset
