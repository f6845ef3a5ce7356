#pragma once

#include <cstdint>

#include "Buffer.h"
#include "InstantMeshes/MultiResolutionHierarchy.h"

namespace InstantMeshes {

// A level's vertices renumbered colour by colour, each colour along a space-filling curve, with
// its neighbour lists and colours in the new numbers. The sweeps read every neighbour of every
// vertex; in the hierarchy's own order (subdivision appends vertices, coarsening numbers pairs by
// merge order) neighbours lie far apart in memory and nearly every read misses the cache. Each
// vertex keeps its neighbours in the same order and its colour, so a sweep gives bit for bit the
// field it gives in the old order.
struct SolveOrder {
    // The level's vertex at each new position.
    Buffer<std::uint32_t> original;
    Buffer<std::uint32_t> offsets, ids;
    Buffer<float> weights;
    // The vertices of each colour: one ascending run of the new numbers per colour.
    Buffer<std::uint32_t> phaseOffsets, phaseVertices;

    // Regions of the surface, each a run of nearby vertices in every colour, so that a sweep can
    // wait for the regions next to a region instead of for the whole level: region r's vertices
    // of colour c are the new numbers regionStarts[c * (regions + 1) + r] up to the next start.
    std::uint32_t regions = 0;
    Buffer<std::uint32_t> regionStarts;
    // The regions that share a link with each region, the region itself included.
    Buffer<std::uint32_t> touchOffsets, touchIds;

    SolveOrder() = default;
    explicit SolveOrder(const MultiResolutionHierarchy::Level& level);

    // Whether this order was built from a level of the same vertices, neighbours and colours
    // (judged by their counts).
    bool describes(const MultiResolutionHierarchy::Level& level) const;

    std::uint32_t colours() const { return static_cast<std::uint32_t>(phaseOffsets.size()) - 1; }
    std::uint32_t regionBegin(std::uint32_t colour, std::uint32_t region) const {
        return regionStarts[colour * (regions + 1) + region];
    }
    std::uint32_t regionEnd(std::uint32_t colour, std::uint32_t region) const {
        return regionStarts[colour * (regions + 1) + region + 1];
    }

    std::uint32_t size() const { return static_cast<std::uint32_t>(original.size()); }

private:
    template <typename Keys>
    void findRegions(const Keys& keys);
};

} // namespace InstantMeshes
