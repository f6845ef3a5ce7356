#pragma once

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// Directed-edge tables of a triangle mesh: V2E gives one outgoing edge per vertex (INVALID for an
// unused vertex), E2E the opposite edge of every directed edge (INVALID on a boundary and on an
// edge shared by more than 2 faces or by 2 faces of opposite winding), boundary flags the vertices
// on a boundary edge and nonManifold the vertices on an edge with more than 2 faces. Throws
// std::invalid_argument on a corner index outside V.
void build_dedge(const MatrixXu& F, const MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary,
                 VectorXb& nonManifold, bool quiet = false, const ProgressCallback& progress = {});

// Splits every edge longer than maxLength at its midpoint until none is left, keeping the
// winding. The tables passed in are not read, and are emptied: they described the faces that are
// gone, and build_dedge gives those of the new ones.
void subdivide(MatrixXu& F, MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary, VectorXb& nonManifold,
               float maxLength, bool deterministic = false, const ProgressCallback& progress = {});

} // namespace InstantMeshes
