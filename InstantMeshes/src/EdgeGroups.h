#pragma once

#include <cstdint>
#include <vector>

#include "Buffer.h"
#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// The directed edges of a triangle list (edge 3 f + k runs from corner k to corner k + 1 of face f)
// grouped by the pair of vertices they join, in flat arrays: group g holds
// edges[offsets[g] .. offsets[g + 1]) in ascending order, and the groups run in ascending order of
// (smaller vertex, larger vertex). Built by counting sort, without hashing, so the result depends on
// the faces only and not on the number of threads.
struct EdgeGroups {
    Buffer<std::uint32_t> offsets, edges;
    // The group of every directed edge.
    Buffer<std::uint32_t> groupOf;

    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// corners holds 3 vertex indices per face, each below vertexCount.
EdgeGroups group_edges(const std::uint32_t* corners, std::size_t faceCount, std::size_t vertexCount);

// The corners (3 f + k) at every vertex, in ascending order: vertex v's are
// corners[offsets[v] .. offsets[v + 1]).
struct VertexCorners {
    Buffer<std::uint32_t> offsets, corners;
};

VertexCorners vertex_corners(const std::uint32_t* corners, std::size_t faceCount, std::size_t vertexCount);

// Sums of counts turned into offsets in place: counts[i] becomes the sum of the counts before it,
// and the total is returned.
template <typename Counts>
std::uint32_t exclusive_scan(Counts& counts) {
    std::uint32_t sum = 0;
    for (std::uint32_t& count : counts) {
        const std::uint32_t c = count;
        count = sum;
        sum += c;
    }
    return sum;
}

} // namespace InstantMeshes
