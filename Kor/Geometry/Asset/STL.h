#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Kor::Geometry::Asset {

// True when the file holds at least one triangle and its size is exactly that of a binary STL
// file with the triangle count of its header, the test by which readers tell binary from text
// STL.
bool IsBinarySTL(const std::string& path);

// Reads a binary STL file. Every triangle gets three vertices of its own; the file's normals and
// attributes are dropped. A file of no triangles is refused like one cut short.
void ReadSTL(const std::string& path, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<std::uint32_t, 3>>& triangles);

// As ReadSTL, but corners with the same bytes share one vertex, numbered in the order of first
// use: a third or less of the vertices of the triangles' own.
void ReadSTLSharingCorners(const std::string& path, std::vector<std::array<float, 3>>& positions,
                           std::vector<std::array<std::uint32_t, 3>>& triangles);

} // namespace Kor::Geometry::Asset
