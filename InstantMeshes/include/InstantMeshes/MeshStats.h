#pragma once

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

struct MeshStats {
    AlignedBox3f mAABB;
    Eigen::Vector3f mWeightedCenter = Eigen::Vector3f::Zero();
    double mAverageEdgeLength = 0.0;
    double mMaximumEdgeLength = 0.0;
    double mSurfaceArea = 0.0;
};

// Box and centre of the vertices; edge lengths and area of the triangles (all zero without faces).
// Sums run in a fixed order, so the figures do not depend on the deterministic flag.
MeshStats compute_mesh_stats(const MatrixXu& F, const MatrixXf& V, bool deterministic = false,
                             const ProgressCallback& progress = {});

} // namespace InstantMeshes
