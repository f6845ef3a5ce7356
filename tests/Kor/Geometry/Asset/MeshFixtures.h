#pragma once

#include <cstdint>
#include <string>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Testing {

// Two triangles and a quad over six vertices, every optional array present, values chosen so
// that float32 and colour bytes carry them exactly.
inline Geometry::AnyMesh FullAnyMesh() {
    Geometry::AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0.5f}};
    mesh.normals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {0, -1, 0}, {-1, 0, 0}};
    for (std::size_t i = 0; i < 6; ++i) {
        mesh.colors.push_back({static_cast<float>(i * 40) / 255.0f, 1.0f, 0.0f});
        mesh.uvs.push_back({0.125f * static_cast<float>(i), 1.0f - 0.125f * static_cast<float>(i)});
    }
    mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
    mesh.quads = {{1, 4, 5, 2}};
    mesh.faceNormals = {{0, 0, 1}, {0, 0, -1}, {0, 1, 0}};
    for (std::size_t i = 0; i < 10; ++i) {
        mesh.faceUVs.push_back({0.0625f * static_cast<float>(i), 0.5f});
    }
    return mesh;
}

// The full mesh with the optional attributes chosen by the bits of mask: 1 normals, 2 colours,
// 4 UVs, 8 face normals, 16 face UVs.
inline Geometry::AnyMesh AttributeSubset(int mask) {
    Geometry::AnyMesh mesh = FullAnyMesh();
    if (!(mask & 1)) mesh.normals.clear();
    if (!(mask & 2)) mesh.colors.clear();
    if (!(mask & 4)) mesh.uvs.clear();
    if (!(mask & 8)) mesh.faceNormals.clear();
    if (!(mask & 16)) mesh.faceUVs.clear();
    return mesh;
}

// A triangle mesh with normals, colours and per-vertex UVs.
inline Geometry::Mesh TexturedMesh(const std::string& texture) {
    Geometry::Mesh mesh;
    mesh.vertices_ = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5}};
    mesh.vertex_normals_ = {{0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    mesh.vertex_colors_ = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2, 0.4, 0.6}};
    mesh.triangles_ = {{0, 1, 2}, {0, 2, 3}};
    mesh.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    mesh.texture = texture;
    return mesh;
}

} // namespace Kor::Testing
