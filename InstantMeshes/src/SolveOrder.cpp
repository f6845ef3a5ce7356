#include "SolveOrder.h"

#include <algorithm>
#include <utility>

#include "EdgeGroups.h"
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

// About this many vertices of a level per region: a region's vertices of one colour are then a
// few hundred, enough work to pay for one wait.
constexpr std::size_t kRegionVertices = 2048;
// The table of which regions touch has a byte for each pair.
constexpr std::size_t kMaxRegions = 4096;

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
    findRegions(keys);
}

// The regions split the curve where the first colour's vertices split into equal runs; each
// colour's run of one region is then found by its codes.
template <typename Keys>
void SolveOrder::findRegions(const Keys& keys) {
    const auto n = static_cast<std::uint32_t>(original.size());
    const std::uint32_t colourCount = n > 0 ? colours() : 0;
    if (colourCount == 0) {
        regions = 0;
        return;
    }
    const auto code = [&](std::uint32_t k) { return static_cast<std::uint32_t>(keys[k].key); };
    const std::uint32_t firstRun = phaseOffsets[1] - phaseOffsets[0];
    regions = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(n / kRegionVertices, 1, std::min<std::size_t>(std::max(firstRun, 1u), kMaxRegions)));
    // Region r holds the codes from bounds[r] on; the first starts at zero.
    Buffer<std::uint32_t> bounds(regions);
    for (std::uint32_t r = 0; r < regions; ++r) {
        bounds[r] =
            r == 0 ? 0 : code(phaseOffsets[0] + static_cast<std::uint32_t>(std::uint64_t{r} * firstRun / regions));
    }
    regionStarts.resize(static_cast<std::size_t>(colourCount) * (regions + 1));
    ParallelFor(colourCount, [&](std::uint32_t c) {
        std::uint32_t k = phaseOffsets[c];
        for (std::uint32_t r = 0; r < regions; ++r) {
            while (k < phaseOffsets[c + 1] && code(k) < bounds[r]) {
                ++k;
            }
            regionStarts[c * (regions + 1) + r] = k;
        }
        regionStarts[c * (regions + 1) + regions] = phaseOffsets[c + 1];
    });
    Buffer<std::uint32_t> regionOf(n);
    ParallelFor(regions, [&](std::uint32_t r) {
        for (std::uint32_t c = 0; c < colourCount; ++c) {
            for (std::uint32_t k = regionBegin(c, r); k < regionEnd(c, r); ++k) {
                regionOf[k] = r;
            }
        }
    });
    // Row r of the table is written by region r alone.
    Buffer<std::uint8_t> touches(static_cast<std::size_t>(regions) * regions, 0);
    Buffer<std::uint32_t> counts(regions + 1);
    counts[regions] = 0;
    ParallelFor(regions, [&](std::uint32_t r) {
        std::uint8_t* row = touches.data() + static_cast<std::size_t>(r) * regions;
        row[r] = 1;
        for (std::uint32_t c = 0; c < colourCount; ++c) {
            for (std::uint32_t k = regionBegin(c, r); k < regionEnd(c, r); ++k) {
                for (std::uint32_t e = offsets[k]; e < offsets[k + 1]; ++e) {
                    row[regionOf[ids[e]]] = 1;
                }
            }
        }
        counts[r] = static_cast<std::uint32_t>(std::count(row, row + regions, std::uint8_t{1}));
    });
    touchOffsets.assign(counts.begin(), counts.end());
    exclusive_scan(touchOffsets);
    touchIds.resize(touchOffsets[regions]);
    ParallelFor(regions, [&](std::uint32_t r) {
        const std::uint8_t* row = touches.data() + static_cast<std::size_t>(r) * regions;
        std::uint32_t out = touchOffsets[r];
        for (std::uint32_t other = 0; other < regions; ++other) {
            if (row[other] != 0) {
                touchIds[out++] = other;
            }
        }
    });
}

bool SolveOrder::describes(const MultiResolutionHierarchy::Level& level) const {
    const auto n = static_cast<std::size_t>(level.V.cols());
    return original.size() == n && offsets.size() == n + 1 &&
           static_cast<Eigen::Index>(offsets[n]) == level.adjacencyIds.size() &&
           static_cast<Eigen::Index>(phaseOffsets.size()) == level.phaseOffsets.size() &&
           static_cast<Eigen::Index>(phaseVertices.size()) == level.phaseVertices.size();
}

} // namespace InstantMeshes
