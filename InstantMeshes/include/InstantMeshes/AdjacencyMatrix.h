#pragma once

#include <vector>

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

class BVH;
struct MeshStats;

struct Link {
    std::uint32_t id = 0;
    float weight = 1.0f;
};

// The neighbours of every vertex.
class AdjacencyMatrix {
public:
    AdjacencyMatrix() = default;
    // Mesh: the vertices that share an edge with each vertex, in ascending order.
    AdjacencyMatrix(const MatrixXu& F, const VectorXu& V2E, const VectorXu& E2E, const VectorXb& nonManifold,
                    const ProgressCallback& progress = {});
    // Cloud: the k nearest points of each point, made symmetric. The statistics get the average
    // and longest neighbour distance and an estimate of the sampled surface's area, which a cloud
    // has no faces to give.
    AdjacencyMatrix(const MatrixXf& V, const MatrixXf& N, const BVH& bvh, MeshStats& stats, int k,
                    bool deterministic = false, const ProgressCallback& progress = {});

    std::size_t size() const { return mLinks.size(); }
    const std::vector<Link>& operator[](std::size_t vertex) const { return mLinks[vertex]; }

private:
    std::vector<std::vector<Link>> mLinks;
};

} // namespace InstantMeshes
