#pragma once

#include <cstddef>

#include "Kor/Geometry/AnyMesh.h"

// A mesh whose faces share vertices can stand for the mesh with a vertex of its own for every
// corner of every face (triangles first, then quads, corner by corner), as a binary STL file
// holds it, in a fraction of the memory. These give the mesh and the log lines that the
// operations of that mesh would give.
namespace Kor::Geometry {

// RemoveUnusedVertices of the mesh with a vertex of its own for every corner, which had
// `vertices` vertices before faces went: drops the vertices no face uses and returns, and
// logs, the number that mesh loses.
std::size_t RemoveUnusedCorners(AnyMesh& mesh, std::size_t vertices);

// ShareSimilarVertices of the mesh with a vertex of its own for every corner: the same vertices,
// in the same order and to the bit, the same faces and attributes, the same log line, and the
// number of vertices removed from the corners' own. Vertices no face uses go.
std::size_t ShareSimilarCorners(AnyMesh& mesh, double tolerance);

} // namespace Kor::Geometry
