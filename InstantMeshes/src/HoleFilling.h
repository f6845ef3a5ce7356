#pragma once

#include <unordered_set>

#include "Triangles.h"

namespace InstantMeshes {

// Drops every face on an edge that is not shared by one face, or by two faces running it in
// opposite directions. What is left has only manifold edges; the gaps are boundary loops.
void remove_non_manifold_faces(std::vector<Triangle>& triangles);

// Drops both faces of every edge across which the surface folds back onto itself (their normals
// more than about 120 degrees apart), with `rings` rings of faces around them: a wider gap gives
// its closing more room than the faces that folded had. Returns whether any face folded.
bool remove_folds(const std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles, int rings = 0);

// Flips the longest edge of every sliver (a triangle whose corners almost lie on one line) towards
// the far corner of its neighbour, so that neither triangle is a sliver any more.
void flip_slivers(const std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles);

// Closes every boundary loop of a surface with manifold edges, unless most of its edges are in
// `kept` (directed edges as the faces run them: the surface's own boundary). A loop that passes a
// vertex twice is closed as the simple loops it is made of, so that every edge stays manifold;
// loops of 3 and 4 get one and two triangles, longer ones (and loops of 4 whose corners are both
// joined across already) a fan around their centre, a new vertex.
void fill_holes(std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles,
                const std::unordered_set<std::uint64_t>& kept);

} // namespace InstantMeshes
