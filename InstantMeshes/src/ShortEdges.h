#pragma once

#include <set>
#include <vector>

#include "Triangles.h"

namespace InstantMeshes {

// Collapses every edge shorter than minLength of a surface with manifold edges into its midpoint
// (onto its end on the boundary or a crease, when one end is there), shortest first: the needles
// and tiny faces that a lattice point split in two, or a closed gap, leaves. An edge collapses only
// where the surface stays manifold and closed around it: its ends share no neighbour but the far
// corners of its two faces, those corners keep at least 3 neighbours, and no face around it turns
// over, becomes a sliver or folds onto a face across its sides; an edge of next to no length,
// whose neighbours are often slivers already, may join at either end, where the faces of the end
// that stays keep their shape. The collapsed faces are dropped; vertices keep their numbers (those
// collapsed away are no longer used). Returns the number of collapses.
std::size_t collapse_short_edges(std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles,
                                 const std::set<std::uint32_t>& creases, float minLength);

} // namespace InstantMeshes
