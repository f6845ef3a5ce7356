#include "SolveOrder.h"

#include <algorithm>
#include <utility>

#include "Parallel.h"
#include "RadixSort.h"

namespace InstantMeshes {
namespace {

// The 10 bits of x spread to every third bit.
std::uint32_t Spread(std::uint32_t x) {
    x &= 0x3ffu;
    x = (x | (x << 16)) & 0x030000ffu;
    x = (x | (x << 8)) & 0x0300f00fu;
    x = (x | (x << 4)) & 0x030c30c3u;
    x = (x | (x << 2)) & 0x09249249u;
    return x;
}

} // namespace

SolveOrder::SolveOrder(const MultiResolutionHierarchy::Level& level) {
    const auto n = static_cast<std::size_t>(level.V.cols());
    // Colour first, so that a colour's own samples and neighbour lists lie together and a sweep
    // reads them once rather than once per colour; within a colour, Morton codes on a 1024^3 grid
    // over the bounding box, so that neighbours read together lie close. The vertex number breaks
    // ties (the sort is stable and starts in vertex order), so the order depends on the level only.
    const Eigen::Vector3f low = n > 0 ? Eigen::Vector3f(level.V.rowwise().minCoeff()) : Eigen::Vector3f::Zero();
    const Eigen::Vector3f high = n > 0 ? Eigen::Vector3f(level.V.rowwise().maxCoeff()) : Eigen::Vector3f::Zero();
    const float extent = std::max((high - low).maxCoeff(), 1e-30f);
    struct Key {
        std::uint64_t key;
        std::uint32_t vertex;
    };
    Buffer<Key> keys(n);
    const auto colours = static_cast<std::size_t>(std::max<Eigen::Index>(level.phaseOffsets.size(), 1) - 1);
    for (std::size_t c = 0; c < colours; ++c) {
        const std::uint32_t first = level.phaseOffsets[c];
        ParallelFor(static_cast<std::size_t>(level.phaseOffsets[c + 1] - first), [&](std::size_t k) {
            const std::uint32_t v = level.phaseVertices[first + k];
            const Eigen::Vector3f p = (level.V.col(v) - low) * (1023.0f / extent);
            const auto cell = [](float x) { return static_cast<std::uint32_t>(std::clamp(x, 0.0f, 1023.0f)); };
            const std::uint32_t code = Spread(cell(p.x())) | Spread(cell(p.y())) << 1 | Spread(cell(p.z())) << 2;
            keys[v] = {static_cast<std::uint64_t>(c) << 32 | code, v};
        });
    }
    int keyBits = 32;
    while (keyBits < 64 && (std::uint64_t{1} << (keyBits - 32)) < colours) {
        ++keyBits;
    }
    radix_sort(
        keys, [](const Key& k) { return k.key; }, keyBits);
    original.resize(n);
    Buffer<std::uint32_t> rank(n);
    ParallelFor(n, [&](std::size_t k) {
        original[k] = keys[k].vertex;
        rank[original[k]] = static_cast<std::uint32_t>(k);
    });
    // The degrees are looked up in the old order, far apart in memory: on all threads, then summed.
    offsets.resize(n + 1);
    offsets[0] = 0;
    ParallelFor(n, [&](std::size_t k) {
        const std::uint32_t v = original[k];
        offsets[k + 1] = level.adjacencyOffsets[v + 1] - level.adjacencyOffsets[v];
    });
    for (std::size_t k = 0; k < n; ++k) {
        offsets[k + 1] += offsets[k];
    }
    ids.resize(offsets[n]);
    weights.resize(offsets[n]);
    ParallelFor(n, [&](std::size_t k) {
        const std::uint32_t v = original[k];
        std::uint32_t out = offsets[k];
        for (std::uint32_t e = level.adjacencyOffsets[v]; e < level.adjacencyOffsets[v + 1]; ++e, ++out) {
            ids[out] = rank[level.adjacencyIds[e]];
            weights[out] = level.adjacencyWeights[e];
        }
    });
    phaseOffsets.assign(level.phaseOffsets.data(), level.phaseOffsets.data() + level.phaseOffsets.size());
    // The order puts the colours one after the other, so colour c's vertices, ascending, are the
    // new numbers phaseOffsets[c] .. phaseOffsets[c + 1]: the colouring lists every vertex once.
    phaseVertices.resize(static_cast<std::size_t>(level.phaseVertices.size()));
    ParallelFor(phaseVertices.size(), [&](std::size_t k) { phaseVertices[k] = static_cast<std::uint32_t>(k); });
}

bool SolveOrder::describes(const MultiResolutionHierarchy::Level& level) const {
    const auto n = static_cast<std::size_t>(level.V.cols());
    return original.size() == n && offsets.size() == n + 1 &&
           static_cast<Eigen::Index>(offsets[n]) == level.adjacencyIds.size() &&
           static_cast<Eigen::Index>(phaseOffsets.size()) == level.phaseOffsets.size() &&
           static_cast<Eigen::Index>(phaseVertices.size()) == level.phaseVertices.size();
}

} // namespace InstantMeshes
