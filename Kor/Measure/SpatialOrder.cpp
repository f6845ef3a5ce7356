#include "Kor/Measure/SpatialOrder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Kor/Core/Exception.h"

namespace Kor::Measure {

namespace {

constexpr std::uint32_t cellsPerAxis = 1024;
// Above every key of a finite point, whose keys hold 30 bits.
constexpr std::uint32_t nonFiniteKey = 1u << 30;
constexpr std::uint32_t digitBits = 16;
constexpr std::size_t digitValues = std::size_t{1} << digitBits;

bool Finite(const Point3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The low 10 bits of the value with two zero bits after each, so that three axes interleave.
std::uint32_t Spread(std::uint32_t value) {
    value &= 0x3ffu;
    value = (value | (value << 16)) & 0x030000ffu;
    value = (value | (value << 8)) & 0x0300f00fu;
    value = (value | (value << 4)) & 0x030c30c3u;
    value = (value | (value << 2)) & 0x09249249u;
    return value;
}

// Each axis of the box of the finite points, mapped onto the grid cells: cell = (x - low) * scale.
// Doubles, since the extent of floats near their limit does not fit a float.
struct Grid {
    std::array<double, 3> low{};
    std::array<double, 3> scale{};

    explicit Grid(const std::vector<Point3>& points) {
        std::array<double, 3> high{};
        low.fill(std::numeric_limits<double>::infinity());
        high.fill(-std::numeric_limits<double>::infinity());
        for (const auto& p : points) {
            if (!Finite(p)) {
                continue;
            }
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], static_cast<double>(p[axis]));
                high[axis] = std::max(high[axis], static_cast<double>(p[axis]));
            }
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = high[axis] - low[axis];
            scale[axis] = extent > 0 ? cellsPerAxis / extent : 0.0;
        }
    }

    std::uint32_t Key(const Point3& p) const {
        if (!Finite(p)) {
            return nonFiniteKey;
        }
        std::uint32_t key = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const double cell = (static_cast<double>(p[axis]) - low[axis]) * scale[axis];
            key |= Spread(static_cast<std::uint32_t>(std::min(cell, cellsPerAxis - 1.0))) << axis;
        }
        return key;
    }
};

// One stable counting pass over the digit of the keys at the shift.
void SortByDigit(const std::vector<std::uint32_t>& keys, const std::vector<std::uint32_t>& from,
                 std::vector<std::uint32_t>& to, std::uint32_t shift) {
    std::vector<std::size_t> starts(digitValues + 1, 0);
    for (const std::uint32_t index : from) {
        ++starts[((keys[index] >> shift) & (digitValues - 1)) + 1];
    }
    for (std::size_t digit = 1; digit <= digitValues; ++digit) {
        starts[digit] += starts[digit - 1];
    }
    for (const std::uint32_t index : from) {
        to[starts[(keys[index] >> shift) & (digitValues - 1)]++] = index;
    }
}

} // namespace

std::vector<std::uint32_t> SpatialOrder(const std::vector<Point3>& points) {
    if (points.size() > std::numeric_limits<std::uint32_t>::max()) {
        KOR_THROW("Cannot order the points in space.  There are more than 2^32 - 1 of them.");
    }
    const Grid grid(points);
    std::vector<std::uint32_t> keys(points.size());
    std::vector<std::uint32_t> order(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        keys[i] = grid.Key(points[i]);
        order[i] = static_cast<std::uint32_t>(i);
    }
    // Two stable passes of 16 bits sort the 31-bit keys, equal keys in index order.
    std::vector<std::uint32_t> low(points.size());
    SortByDigit(keys, order, low, 0);
    SortByDigit(keys, low, order, digitBits);
    return order;
}

} // namespace Kor::Measure
