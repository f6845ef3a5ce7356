/*
 * Measures a mesh in two serial passes, the vertices for bounds and centre, then the faces for
 * edge lengths and area, with positions widened to double before they are summed or subtracted.
 */
#include "InstantMeshes/MeshStats.h"

#include <algorithm>

#include "Progress.h"

namespace InstantMeshes {

MeshStats compute_mesh_stats(const MatrixXu& F, const MatrixXf& V, bool, const ProgressCallback& progress) {
    report(progress, "Computing mesh statistics", 0.0f);
    // Must precede the face loop, which uses F's entries as columns of V unchecked.
    check_indices(F, V.cols());
    MeshStats stats;
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        stats.mAABB.extend(V.col(v).head<3>());
        center += V.col(v).head<3>().cast<double>();
    }
    // A plain mean over the vertices; with none it would divide zero by zero.
    if (V.cols() > 0) {
        stats.mWeightedCenter = (center / static_cast<double>(V.cols())).cast<float>();
    }
    double lengthSum = 0.0;
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        for (Eigen::Index k = 0; k < F.rows(); ++k) {
            const Eigen::Vector3d a = V.col(F(k, f)).head<3>().cast<double>();
            const Eigen::Vector3d b = V.col(F((k + 1) % F.rows(), f)).head<3>().cast<double>();
            const double length = (b - a).norm();
            lengthSum += length;
            stats.mMaximumEdgeLength = std::max(stats.mMaximumEdgeLength, length);
        }
        const Eigen::Vector3d p0 = V.col(F(0, f)).head<3>().cast<double>();
        // Fans out from corner 0: a triangle gives one term, a quad two, (0, 1, 2) and (0, 2, 3).
        for (Eigen::Index k = 1; k + 1 < F.rows(); ++k) {
            const Eigen::Vector3d p1 = V.col(F(k, f)).head<3>().cast<double>();
            const Eigen::Vector3d p2 = V.col(F(k + 1, f)).head<3>().cast<double>();
            stats.mSurfaceArea += 0.5 * (p1 - p0).cross(p2 - p0).norm();
        }
    }
    if (F.size() > 0) {
        // F.size() counts face sides, so an edge shared by two faces weighs twice here, as in
        // lengthSum.
        stats.mAverageEdgeLength = lengthSum / static_cast<double>(F.size());
    }
    report(progress, "Computing mesh statistics", 1.0f);
    return stats;
}

} // namespace InstantMeshes
