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

    SolveOrder() = default;
    explicit SolveOrder(const MultiResolutionHierarchy::Level& level);

    // Whether this order was built from a level of the same vertices, neighbours and colours
    // (judged by their counts).
    bool describes(const MultiResolutionHierarchy::Level& level) const;

    std::uint32_t size() const { return static_cast<std::uint32_t>(original.size()); }
};

} // namespace InstantMeshes
