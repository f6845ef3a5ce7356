#pragma once

#include <map>
#include <set>
#include <vector>

#include "InstantMeshes/BVH.h"
#include "InstantMeshes/MultiResolutionHierarchy.h"

namespace InstantMeshes {

// One entry of the extracted graph. Vertex i lists each surface triangle (i, id, flag) whose
// smallest corner it is, and one link flagged DIRECTION_LINK to the neighbour its orientation
// field points at most closely.
struct TaggedLink {
    static constexpr std::uint32_t DIRECTION_LINK = INVALID;
    std::uint32_t id = 0;
    std::uint32_t flag = 0;
};

// Faces around which the orientation field turns by a non-zero multiple of 2 pi / rosy: face
// index -> that multiple modulo rosy.
void compute_orientation_singularities(const MultiResolutionHierarchy& hierarchy,
                                       std::map<std::uint32_t, std::uint32_t>& singularities, bool extrinsic,
                                       int rosy, const ProgressCallback& progress = {});

// Faces around which the position field's lattices do not close up: carried once around the face
// from lattice to matching lattice, the integer steps add up to a non-zero translation (in lattice
// units of the face's first corner). Orientation singularities are skipped: no translation is
// defined there. Only lattices that the orientation field's turns map onto themselves (posy 4 with
// rosy 1, 2 or 4; posy 3 with rosy 1, 2, 3 or 6) have singularities; others give none.
void compute_position_singularities(const MultiResolutionHierarchy& hierarchy,
                                    const std::map<std::uint32_t, std::uint32_t>& orientationSingularities,
                                    std::map<std::uint32_t, Eigen::Vector2i>& singularities, bool extrinsic, int rosy,
                                    int posy, const ProgressCallback& progress = {});

// The surface to extract from, as a graph over the solved positions O with normals N. A hierarchy
// without faces (a cloud) gets its surface by ball pivoting over its oriented points first.
void extract_graph(const MultiResolutionHierarchy& hierarchy, bool extrinsic, int rosy, int posy,
                   std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N,
                   const std::set<std::uint32_t>& creaseIn, std::set<std::uint32_t>& creaseOut, bool deterministic,
                   bool removeSpurious = true, bool removeUnnecessary = true, bool removeSingular = true,
                   const ProgressCallback& progress = {});

// The new mesh: isotropic triangles of the edge length scale for posy 3; for posy 4 faces of 4 rows,
// quads of about scale x scale paired along the orientation field (a triangle left unpaired is
// written with its last corner repeated), or with pureQuad only quads, each half of scale. Faces,
// positions O, vertex normals N and face normals Nf are replaced. Boundaries of the surface are
// kept; smoothIterations adds relaxation rounds.
void extract_faces(const std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N, MatrixXf& Nf,
                   MatrixXu& F, int posy, float scale, const std::set<std::uint32_t>& creases, bool fillHoles,
                   bool pureQuad, const BVH& bvh, int smoothIterations, const ProgressCallback& progress = {});

} // namespace InstantMeshes
