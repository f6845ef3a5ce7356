#pragma once

#include <map>
#include <set>
#include <vector>

#include "InstantMeshes/BVH.h"
#include "InstantMeshes/MultiResolutionHierarchy.h"

namespace InstantMeshes {

// One entry of the extracted graph. Vertex i lists each face (i, id, flag) of the collapsed surface
// whose smallest corner it is, and one link flagged DIRECTION_LINK to the neighbour its orientation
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

// The graph of the position field's lattice points. Every input edge whose ends the field puts on
// one lattice point collapses; each class of vertices becomes one output vertex at the area-weighted
// mean of their lattice points (O, with mean normals N), and neighbouring output vertices closer than
// a third of the edge length are merged as well. The input faces left with three distinct corners
// are the graph's faces, so its edges join lattice neighbours and its order around every vertex is
// the surface's. A hierarchy without faces (a cloud) gets its surface by ball pivoting first.
void extract_graph(const MultiResolutionHierarchy& hierarchy, bool extrinsic, int rosy, int posy,
                   std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N,
                   const std::set<std::uint32_t>& creaseIn, std::set<std::uint32_t>& creaseOut, bool deterministic,
                   bool removeSpurious = true, bool removeUnnecessary = true, bool removeSingular = true,
                   const ProgressCallback& progress = {});

// The new mesh from the graph: faces that cancel (the same corners in both windings) go, as do
// sheets hanging off the surface and all faces on an edge with more than two of them; every gap
// this leaves, and every fold, is closed again (fillHoles), so a closed input gives a closed,
// edge-manifold result while the input's own boundary stays open. posy 3 gives the triangles; for
// posy 4 the triangle pairs of the lattice's squares become quads (faces of 4 rows; a triangle left
// unpaired is written with its last corner repeated), and with pureQuad every face is split into
// quads of half the edge length. Faces, positions O, vertex normals N and face normals Nf are
// replaced.
void extract_faces(const std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N, MatrixXf& Nf,
                   MatrixXu& F, int posy, float scale, const std::set<std::uint32_t>& creases, bool fillHoles,
                   bool pureQuad, const BVH& bvh, int smoothIterations, const ProgressCallback& progress = {});

} // namespace InstantMeshes
