#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/Exception.h"

namespace Kor::Geometry::Asset {

// Readers hand out no face that points past the vertices: every later step indexes the vertex
// arrays with these indices unchecked.
template <std::size_t N>
void CheckFaceIndices(const std::vector<std::array<std::uint32_t, N>>& faces, std::size_t vertexCount,
                      const std::string& path) {
    for (const auto& face : faces) {
        for (const std::uint32_t index : face) {
            if (index >= vertexCount) {
                KOR_THROW("The mesh file " + path + " has a face with the vertex index " + std::to_string(index) +
                          ", but only " + std::to_string(vertexCount) + " vertices.");
            }
        }
    }
}

// A line feed in a texture path would end a header line early and corrupt the file.
inline void CheckTexturePath(const std::string& texture) {
    if (texture.find('\n') != std::string::npos || texture.find('\r') != std::string::npos) {
        KOR_THROW("The texture path '" + texture + "' holds a line break, which a mesh file cannot store.");
    }
    if (texture.size() > 32768) {
        KOR_THROW("The texture path is longer than 32768 bytes, which a mesh file cannot store.");
    }
}

} // namespace Kor::Geometry::Asset
