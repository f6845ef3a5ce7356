#pragma once

#include <set>

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// Angle-weighted vertex normals; a vertex without faces gets (0, 0, 0).
void generate_smooth_normals(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                             const VectorXb& nonManifold, MatrixXf& N, const ProgressCallback& progress = {});

// As the smooth normals, and every vertex of an edge whose faces meet at more than angle degrees
// (or of a boundary edge) is listed as a crease vertex.
void generate_crease_normals(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                             VectorXb boundary, const VectorXb& nonManifold, float angle, MatrixXf& N,
                             std::set<std::uint32_t>& creases, const ProgressCallback& progress = {});

// One third of the area of every face, given to each of its corners.
void compute_dual_vertex_areas(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                               const VectorXb& nonManifold, VectorXf& A, const ProgressCallback& progress = {});

} // namespace InstantMeshes
