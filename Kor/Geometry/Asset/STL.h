#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Kor::Geometry::Asset {

// Reads a binary STL file. Every triangle gets three vertices of its own; the file's normals and
// attributes are dropped. A file with no triangles reads as empty.
void ReadSTL(const std::string& path, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<std::uint32_t, 3>>& triangles);

} // namespace Kor::Geometry::Asset
