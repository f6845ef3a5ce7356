#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Kor/Core/ParallelBands.h"

namespace Kor::Measure {

using Point3 = std::array<float, 3>;

// The indices of the points in an order that keeps points near in space mostly near in the list
// (the Z-order curve over a grid of 1024 cells per axis across the bounding box of the finite
// points). Points of one cell keep their order; points with a non-finite coordinate come last.
// Searches over many points touch far less memory when they go in this order. The work is split
// into the given number of bands; the order does not depend on it.
std::vector<std::uint32_t> SpatialOrder(const std::vector<Point3>& points, unsigned bands = BandCount());

} // namespace Kor::Measure
