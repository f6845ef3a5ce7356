/*
 * Collects the vertices of the added meshes in order and writes them as one point file.
 */
#include "Kor/Geometry/Asset/XYZ.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Geometry::Asset {

XYZExporter::~XYZExporter() = default;

void XYZExporter::AddMesh(const Mesh& mesh) {
    // Must be computed before the positions grow. After one mesh without matching normals the
    // lengths differ for good, no more normals are taken, and WriteXYZ leaves them out.
    const bool takeNormals = normals && mesh.vertex_normals_.size() == mesh.vertices_.size() &&
                             m_normals.size() == m_positions.size();
    m_positions.insert(m_positions.end(), mesh.vertices_.begin(), mesh.vertices_.end());
    if (takeNormals) {
        m_normals.insert(m_normals.end(), mesh.vertex_normals_.begin(), mesh.vertex_normals_.end());
    }
}

void XYZExporter::AddMesh(Mesh&& mesh) {
    AddMesh(static_cast<const Mesh&>(mesh));
}

void XYZExporter::Write(const std::string& path) {
    WriteXYZ(path, m_positions, m_normals);
}

} // namespace Kor::Geometry::Asset
