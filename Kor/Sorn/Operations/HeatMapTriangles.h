#pragma once

#include <cstdint>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Sorn {

// Halves triangles along their longest edge until no edge is longer than 1, so that a coarse
// source still has vertices every unit of length. Triangles with a non-finite corner are
// dropped first, and at most maxAdded triangles are added (the rest is logged). Returns the
// number of triangles added.
std::uint64_t SplitLargeTriangles(Geometry::AnyMesh& mesh, std::uint64_t maxAdded);

} // namespace Kor::Sorn
