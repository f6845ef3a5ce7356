#include "InstantMeshes/AdjacencyMatrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "Buckets.h"
#include "Buffer.h"
#include "EdgeGroups.h"
#include "InstantMeshes/BVH.h"
#include "InstantMeshes/MeshStats.h"
#include "Progress.h"

namespace InstantMeshes {

template <typename PairOf>
void AdjacencyMatrix::store(std::size_t vertexCount, std::size_t pairCount, const PairOf& pairOf) {
    // Entry 2 i is pair i's link from its first vertex, 2 i + 1 the one from its second; pairs
    // without a link (a == INVALID) go to one more bucket, which is dropped.
    const auto end = [&](std::size_t entry, bool second) {
        const std::pair<std::uint32_t, std::uint32_t> ends = pairOf(entry / 2);
        const bool flip = (entry % 2 == 1) != second;
        return ends.first == INVALID ? static_cast<std::uint32_t>(vertexCount) : flip ? ends.second : ends.first;
    };
    Buffer<std::uint32_t> start, ids;
    parallel_buckets(
        2 * pairCount, vertexCount + 1, [&](std::size_t entry) { return end(entry, false); },
        [&](std::size_t entry) { return end(entry, true); }, start, ids);
    // Sort and drop repeats vertex by vertex, then close the gaps.
    mOffsets.resize(vertexCount + 1);
    mOffsets[vertexCount] = 0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, 4096), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            const auto first = ids.begin() + start[v], last = ids.begin() + start[v + 1];
            std::sort(first, last);
            mOffsets[v] = static_cast<std::uint32_t>(std::unique(first, last) - first);
        }
    });
    Buffer<std::uint32_t> kept(mOffsets.begin(), mOffsets.end());
    mLinks.resize(exclusive_scan(mOffsets));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, 4096), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            for (std::uint32_t i = 0; i < kept[v]; ++i) {
                mLinks[mOffsets[v] + i] = Link{ids[start[v] + i], 1.0f};
            }
        }
    });
}

AdjacencyMatrix::AdjacencyMatrix(const MatrixXu& F, const VectorXu& V2E, const VectorXu&, const VectorXb&,
                                 const ProgressCallback& progress) {
    report(progress, "Computing adjacency matrix", 0.0f);
    check_indices(F, V2E.size());
    // Every edge of every face, both ways: non-manifold and boundary vertices keep all neighbours.
    store(static_cast<std::size_t>(V2E.size()), static_cast<std::size_t>(F.size()), [&](std::size_t i) {
        const auto f = static_cast<Eigen::Index>(i) / F.rows(), k = static_cast<Eigen::Index>(i) % F.rows();
        return std::make_pair(F(k, f), F((k + 1) % F.rows(), f));
    });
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
    // The searches run in parallel, each into a row of its own; the sums below run in point order.
    const auto width = static_cast<std::size_t>(k) + 1;
    std::vector<std::uint32_t> nearest(count * width, INVALID);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 256), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const auto found = bvh.findKNearest(V.col(static_cast<Eigen::Index>(i)).head<3>(), k + 1);
            std::copy_n(found.begin(), std::min(found.size(), width), nearest.begin() + i * width);
        }
    });
    store(count, nearest.size(), [&](std::size_t i) {
        const std::uint32_t j = nearest[i];
        return j != INVALID && j != i / width ? std::make_pair(static_cast<std::uint32_t>(i / width), j)
                                              : std::make_pair(INVALID, INVALID);
    });
    double distanceSum = 0.0, nearestSquaredSum = 0.0, longest = 0.0;
    std::size_t links = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f p = V.col(static_cast<Eigen::Index>(i)).head<3>();
        double closest = -1.0;
        for (std::size_t n = 0; n < width; ++n) {
            const std::uint32_t j = nearest[i * width + n];
            if (j == INVALID || j == i) {
                continue;
            }
            const double d = (V.col(j).head<3>() - p).cast<double>().norm();
            distanceSum += d;
            longest = std::max(longest, d);
            ++links;
            if (closest < 0.0) {
                closest = d;
            }
        }
        if (closest > 0.0) {
            nearestSquaredSum += closest * closest;
        }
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
