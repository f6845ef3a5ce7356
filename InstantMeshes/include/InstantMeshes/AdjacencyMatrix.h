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

// The neighbours of every vertex. Every link is listed from both of its ends.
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

    // The links of one vertex: a view into the matrix's flat storage.
    struct Links {
        const Link* first;
        const Link* last;
        const Link* begin() const { return first; }
        const Link* end() const { return last; }
        std::size_t size() const { return static_cast<std::size_t>(last - first); }
        bool empty() const { return first == last; }
        const Link& operator[](std::size_t i) const { return first[i]; }
    };

    std::size_t size() const { return mOffsets.empty() ? 0 : mOffsets.size() - 1; }
    Links operator[](std::size_t vertex) const {
        return {mLinks.data() + mOffsets[vertex], mLinks.data() + mOffsets[vertex + 1]};
    }

private:
    // Fills the links: linkOf(i) for i < count gives (a, b), a link of a to b, or (INVALID, INVALID)
    // for none.
    template <typename LinkOf>
    void store(std::size_t vertexCount, std::size_t count, const LinkOf& linkOf);

    // Vertex v's links are mLinks[mOffsets[v] .. mOffsets[v + 1]), in ascending order of id.
    std::vector<std::uint32_t> mOffsets;
    std::vector<Link> mLinks;
};

} // namespace InstantMeshes
