#pragma once

#include <cstddef>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Geometry {

// The mesh that ShareSimilarVertices makes of this one with a vertex of its own for every
// corner of every face (triangles first, then quads), without ever holding those vertices: each
// vertex weighs as much as the corners that use it. Vertices no face uses go. Returns the number
// of vertices removed from the corners' own.
std::size_t ShareSimilarCorners(AnyMesh& mesh, double tolerance);

} // namespace Kor::Geometry
