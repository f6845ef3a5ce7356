#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Geometry::FieldAligned {

using FaceMatrix = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, Eigen::Dynamic>;
using PositionMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

// Turns the face matrix of a remeshing result (one column per face; 3 rows for triangles, 4 for
// quads, where a quad column whose last two corners are equal is a triangle) into triangle and
// quad lists. Degenerate faces and faces folded back onto a neighbour across an edge are dropped;
// in a quad result every fan of exactly 3 triangles around one vertex becomes the one triangle of
// its outer loop, since such fans are the extraction's way of closing a valence-3 hole. Both lists
// are emptied first; any row count but 3 or 4 leaves them empty.
void CopyFaces(std::vector<AnyMesh::Triangle>& triangles, std::vector<AnyMesh::Quad>& quads,
               const PositionMatrix& positions, const FaceMatrix& faces);

} // namespace Kor::Geometry::FieldAligned
