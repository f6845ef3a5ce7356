#pragma once

#include <cstdint>

#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace Kor::Geometry::FieldAligned {

// Bounds that keep one request's time and memory in proportion to its input.
constexpr std::int64_t kMaximumFaceCount = 10000000;
constexpr std::int32_t kMaximumGrowth = 10;
constexpr std::int32_t kMaximumNeighbours = 64;
constexpr std::int32_t kMaximumSmoothIterations = 100;
// The edge length may not be shorter than this share of the input's average edge.
constexpr double kMinimumScaleShare = 0.01;
// The fewest faces and vertices of a closed surface (a tetrahedron).
constexpr std::int32_t kMinimumCount = 4;

// Refuses a request before any work. The input is counted in triangles, or for a cloud in the
// triangles its points would make (2 per point).
void CheckRequest(const Parameters& parameters, std::int64_t inputTriangles, std::int64_t inputVertices);
// Refuses an explicit edge length far below the input's average edge, and a mesh whose triangles
// have no area, which has no surface to remesh.
void CheckScale(const Parameters& parameters, double averageEdgeLength, bool meshMode, double surfaceArea);

} // namespace Kor::Geometry::FieldAligned
