#include "InstantMeshes/AdjacencyMatrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "InstantMeshes/BVH.h"
#include "InstantMeshes/MeshStats.h"
#include "Progress.h"

namespace InstantMeshes {
namespace {

void SortAndUnique(std::vector<Link>& links) {
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.id < b.id; });
    links.erase(std::unique(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.id == b.id; }),
                links.end());
}

} // namespace

AdjacencyMatrix::AdjacencyMatrix(const MatrixXu& F, const VectorXu& V2E, const VectorXu&, const VectorXb&,
                                 const ProgressCallback& progress) {
    report(progress, "Computing adjacency matrix", 0.0f);
    mLinks.resize(static_cast<std::size_t>(V2E.size()));
    check_indices(F, V2E.size());
    // Every edge of every face, both ways: non-manifold and boundary vertices keep all neighbours.
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        for (Eigen::Index k = 0; k < F.rows(); ++k) {
            const std::uint32_t a = F(k, f), b = F((k + 1) % F.rows(), f);
            mLinks[a].push_back({b, 1.0f});
            mLinks[b].push_back({a, 1.0f});
        }
    }
    for (auto& links : mLinks) {
        SortAndUnique(links);
    }
    report(progress, "Computing adjacency matrix", 1.0f);
}

AdjacencyMatrix::AdjacencyMatrix(const MatrixXf& V, const MatrixXf& N, const BVH& bvh, MeshStats& stats, int k,
                                 bool, const ProgressCallback& progress) {
    report(progress, "Computing point cloud adjacency matrix", 0.0f);
    if (k <= 0) {
        throw std::invalid_argument("A point cloud adjacency needs at least one neighbour per point.");
    }
    if (N.cols() != V.cols()) {
        throw std::invalid_argument("A point cloud needs one normal per point.");
    }
    const auto count = static_cast<std::size_t>(V.cols());
    mLinks.resize(count);
    double distanceSum = 0.0, nearestSquaredSum = 0.0, longest = 0.0;
    std::size_t links = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f p = V.col(static_cast<Eigen::Index>(i)).head<3>();
        double nearest = -1.0;
        for (const std::uint32_t j : bvh.findKNearest(p, k + 1)) {
            if (j == i) {
                continue;
            }
            const double d = (V.col(j).head<3>() - p).cast<double>().norm();
            mLinks[i].push_back({j, 1.0f});
            mLinks[j].push_back({static_cast<std::uint32_t>(i), 1.0f});
            distanceSum += d;
            longest = std::max(longest, d);
            ++links;
            if (nearest < 0.0) {
                nearest = d;
            }
        }
        if (nearest > 0.0) {
            nearestSquaredSum += nearest * nearest;
        }
    }
    for (auto& list : mLinks) {
        SortAndUnique(list);
    }
    if (links > 0) {
        stats.mAverageEdgeLength = distanceSum / static_cast<double>(links);
        stats.mMaximumEdgeLength = longest;
        // Points a distance h apart on a triangular lattice each stand for sqrt(3) / 2 h^2 of surface.
        stats.mSurfaceArea = nearestSquaredSum * std::sqrt(3.0) / 2.0;
    }
    report(progress, "Computing point cloud adjacency matrix", 1.0f);
}

} // namespace InstantMeshes
