/*
 * Arranges a triangle list's corners and directed edges in flat arrays ordered by vertex. Both
 * functions bucket their items by vertex, then sort each vertex's range in parallel; the ranges
 * are disjoint, so threads never write the same item. The edge grouping then takes two passes: one
 * counts the distinct pairs per vertex, and a scan turns those counts into group numbers that the
 * second pass fills in.
 */
#include "EdgeGroups.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "Buckets.h"

namespace InstantMeshes {
namespace {

constexpr std::size_t kGrain = 4096;

// Gives the same answer for a -> b and b -> a, which is what brings opposite edges into one group.
inline std::uint32_t EdgeEnd(const std::uint32_t* corners, std::uint32_t e, bool larger) {
    const std::uint32_t a = corners[e], b = corners[dedge_next_3(e)];
    return larger ? std::max(a, b) : std::min(a, b);
}

} // namespace

VertexCorners vertex_corners(const std::uint32_t* corners, std::size_t faceCount, std::size_t vertexCount) {
    VertexCorners result;
    parallel_buckets(
        3 * faceCount, vertexCount, [&](std::size_t c) { return corners[c]; },
        [](std::size_t c) { return static_cast<std::uint32_t>(c); }, result.offsets, result.corners);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, kGrain), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            std::sort(result.corners.begin() + result.offsets[v], result.corners.begin() + result.offsets[v + 1]);
        }
    });
    return result;
}

EdgeGroups group_edges(const std::uint32_t* corners, std::size_t faceCount, std::size_t vertexCount) {
    const auto edgeCount = static_cast<std::uint32_t>(3 * faceCount);
    // Bucket the edges by their smaller vertex. Each entry carries its larger vertex above the edge,
    // so that sorting the numbers orders a bucket by larger vertex, then by edge.
    Buffer<std::uint32_t> start;
    Buffer<std::uint64_t> keys;
    parallel_buckets(
        edgeCount, vertexCount, [&](std::size_t e) { return EdgeEnd(corners, static_cast<std::uint32_t>(e), false); },
        [&](std::size_t e) {
            // Edge 7 from vertex 5 to vertex 2 lands in bucket 2 with key 5 << 32 | 7.
            return static_cast<std::uint64_t>(EdgeEnd(corners, static_cast<std::uint32_t>(e), true)) << 32 | e;
        },
        start, keys);
    EdgeGroups groups;
    groups.edges.resize(edgeCount);
    // Every vertex's count is written below; the last entry takes the total.
    Buffer<std::uint32_t> pairs(vertexCount + 1);
    pairs[vertexCount] = 0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, kGrain), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            std::sort(keys.begin() + start[v], keys.begin() + start[v + 1]);
            std::uint32_t count = 0;
            for (std::uint32_t i = start[v]; i < start[v + 1]; ++i) {
                // Larger vertices 5, 5, 9 in one bucket count as 2 groups.
                count += i == start[v] || keys[i] >> 32 != keys[i - 1] >> 32;
                groups.edges[i] = static_cast<std::uint32_t>(keys[i]);
            }
            pairs[v] = count;
        }
    });
    // Counts 2, 0, 1 become 0, 2, 2 with total 3, so pairs[v] is now the first group of vertex v.
    const std::uint32_t groupCount = exclusive_scan(pairs);
    groups.offsets.resize(groupCount + 1);
    // The loop below writes only where groups start; this entry ends the last one.
    groups.offsets[groupCount] = edgeCount;
    groups.groupOf.resize(edgeCount);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, kGrain), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            std::uint32_t g = pairs[v];
            for (std::uint32_t i = start[v]; i < start[v + 1]; ++i) {
                const std::uint32_t e = groups.edges[i];
                if (i == start[v] || keys[i] >> 32 != keys[i - 1] >> 32) {
                    // The bucket's first entry opens group pairs[v] itself, so only later changes
                    // of the larger vertex advance g.
                    g += i > start[v];
                    groups.offsets[g] = i;
                }
                groups.groupOf[e] = g;
            }
        }
    });
    return groups;
}

} // namespace InstantMeshes
