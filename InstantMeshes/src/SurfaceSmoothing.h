#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "InstantMeshes/BVH.h"
#include "Triangles.h"

namespace InstantMeshes {

// Rounds of smoothing of an extracted triangle mesh that keep it on the input
// surface. Every vertex moves towards the mean of its neighbours within its tangent plane and then
// onto the closest point of the input's triangles (the BVH's). Crease vertices move only along
// their crease (towards the mean of their two crease neighbours) and then onto the nearest sharp
// edge of the input; a crease vertex with more or fewer crease neighbours, a corner, is only put
// onto that edge. Vertices on the mesh's boundary stay. Without input triangles nothing moves.
void smooth_on_surface(std::vector<Eigen::Vector3f>& points, const std::vector<Triangle>& faces,
                       const std::set<std::uint32_t>& creases, const BVH& bvh, int rounds);

// Puts points[first...] onto the closest point of the input's triangles, when the BVH has any.
void project_onto_input(std::vector<Eigen::Vector3f>& points, std::size_t first, const BVH& bvh);

} // namespace InstantMeshes
