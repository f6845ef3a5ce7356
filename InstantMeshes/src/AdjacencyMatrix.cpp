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

template <typename LinkOf>
void AdjacencyMatrix::store(std::size_t vertexCount, std::size_t count, const LinkOf& linkOf) {
    Buffer<std::uint32_t> start, ids;
    parallel_buckets(
        count, vertexCount, [&](std::size_t i) { return linkOf(i).first; },
        [&](std::size_t i) { return linkOf(i).second; }, start, ids);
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
    // Link sets its fields on construction, so the list is set on one thread: on huge pages it
    // takes a page fault per 2 MiB rather than per 4 KiB.
    const std::uint32_t total = exclusive_scan(mOffsets);
    mLinks.reserve(total);
    prefer_huge_pages(mLinks.data(), mLinks.capacity() * sizeof(Link));
    mLinks.resize(total);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, 4096), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            for (std::uint32_t i = 0; i < kept[v]; ++i) {
                mLinks[mOffsets[v] + i] = Link{ids[start[v] + i], 1.0f};
            }
        }
    });
}

AdjacencyMatrix::AdjacencyMatrix(const MatrixXu& F, const VectorXu& V2E, const VectorXu& E2E, const VectorXb&,
                                 const ProgressCallback& progress) {
    report(progress, "Computing adjacency matrix", 0.0f);
    check_indices(F, V2E.size());
    // Every edge of every face, both ways: non-manifold and boundary vertices keep all neighbours.
    // An edge of a triangle that the opposite edge runs back along gets its way back from there.
    const bool opposites = F.rows() == 3 && E2E.size() == F.size();
    const auto hasOpposite = [&](std::uint32_t e) {
        const std::uint32_t o = E2E[e];
        return o < F.size() && F.data()[o] == F.data()[dedge_next_3(e)] && F.data()[dedge_next_3(o)] == F.data()[e];
    };
    store(static_cast<std::size_t>(V2E.size()), 2 * static_cast<std::size_t>(F.size()), [&](std::size_t i) {
        const auto e = static_cast<Eigen::Index>(i / 2);
        const auto f = e / F.rows(), k = e % F.rows();
        const std::uint32_t a = F(k, f), b = F((k + 1) % F.rows(), f);
        if (i % 2 == 0) {
            return std::make_pair(a, b);
        }
        return opposites && hasOpposite(static_cast<std::uint32_t>(e)) ? std::make_pair(INVALID, INVALID)
                                                                       : std::make_pair(b, a);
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
    store(count, 2 * nearest.size(), [&](std::size_t i) {
        const std::uint32_t j = nearest[i / 2], self = static_cast<std::uint32_t>(i / 2 / width);
        if (j == INVALID || j == self) {
            return std::make_pair(INVALID, INVALID);
        }
        return i % 2 == 0 ? std::make_pair(self, j) : std::make_pair(j, self);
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
