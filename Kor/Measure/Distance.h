#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Measure {

using Point3 = std::array<float, 3>;

// The number of bands the point-set overload splits its points into, fixed for the process on
// the first call: one per hardware thread, the caller's own included.
unsigned DistanceBands();

// The number of target samples: the area-based count when it exceeds the vertex count, capped;
// otherwise the vertex count.
std::uint64_t DistanceSampleCount(std::uint64_t vertexCount, double totalArea, double sampleDensity,
                                  std::uint64_t maxSamples);

// The unsigned distance from every source vertex to the target's surface, in source order. The
// surface stands as samples spread over the target's triangles by area (sampleDensity per unit
// area, see DistanceSampleCount), each with a normal.
std::vector<float> Distances(const Geometry::AnyMesh& source, const Geometry::AnyMesh& target,
                             double sampleDensity, std::uint64_t maxSamples);

// The distance from every point to the tangent plane of its nearest target point when that lies
// within the limit (a squared distance), else to the target point itself. The normals are used
// as given.
std::vector<float> Distances(const std::vector<Point3>& points, const std::vector<Point3>& targetPoints,
                             const std::vector<Point3>& targetNormals, float maxPlaneDistanceSquared);

// The same on the given number of bands; the result does not depend on it.
std::vector<float> Distances(const std::vector<Point3>& points, const std::vector<Point3>& targetPoints,
                             const std::vector<Point3>& targetNormals, float maxPlaneDistanceSquared, unsigned bands);

} // namespace Kor::Measure
