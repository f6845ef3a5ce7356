#include "Kor/Measure/SpatialOrder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Measure/LargeArray.h"

namespace Kor::Measure {

namespace {

constexpr std::uint32_t cellsPerAxis = 1024;
// Above every key of a finite point, whose keys hold 30 bits.
constexpr std::uint32_t nonFiniteKey = 1u << 30;
constexpr std::uint32_t digitBits = 11;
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

    Grid(const std::vector<Point3>& points, unsigned bands) {
        // Each band's box of its own share, joined in band order.
        std::vector<std::array<double, 6>> boxes(bands);
        IndexedBands(points.size(), bands, [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
            std::array<double, 6> box{};
            std::fill(box.begin(), box.begin() + 3, std::numeric_limits<double>::infinity());
            std::fill(box.begin() + 3, box.end(), -std::numeric_limits<double>::infinity());
            for (std::uint64_t i = begin; i < end; ++i) {
                const Point3& p = points[i];
                if (!Finite(p)) {
                    continue;
                }
                for (int axis = 0; axis < 3; ++axis) {
                    box[axis] = std::min(box[axis], static_cast<double>(p[axis]));
                    box[axis + 3] = std::max(box[axis + 3], static_cast<double>(p[axis]));
                }
            }
            boxes[index] = box;
        });
        std::array<double, 3> high{};
        low.fill(std::numeric_limits<double>::infinity());
        high.fill(-std::numeric_limits<double>::infinity());
        for (const auto& box : boxes) {
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], box[axis]);
                high[axis] = std::max(high[axis], box[axis + 3]);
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

// One stable counting pass over the digit of the keys at the shift, in bands: each band counts
// the digits of its share of the list, then writes its share after everything of a lower digit
// and after the same digit's items of the bands before it.
void SortByDigit(const std::uint32_t* keys, const std::uint32_t* from, std::uint32_t* to, std::size_t count,
                 std::uint32_t shift, unsigned bands) {
    const auto digit = [&](std::uint32_t index) { return (keys[index] >> shift) & (digitValues - 1); };
    std::vector<std::size_t> starts(bands * digitValues, 0);
    IndexedBands(count, bands, [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
        std::size_t* counts = starts.data() + index * digitValues;
        for (std::uint64_t i = begin; i < end; ++i) {
            ++counts[digit(from[i])];
        }
    });
    std::size_t total = 0;
    for (std::size_t value = 0; value < digitValues; ++value) {
        for (unsigned band = 0; band < bands; ++band) {
            const std::size_t counted = starts[band * digitValues + value];
            starts[band * digitValues + value] = total;
            total += counted;
        }
    }
    IndexedBands(count, bands, [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
        std::size_t* next = starts.data() + index * digitValues;
        for (std::uint64_t i = begin; i < end; ++i) {
            to[next[digit(from[i])]++] = from[i];
        }
    });
}

} // namespace

std::vector<std::uint32_t> SpatialOrder(const std::vector<Point3>& points, unsigned bands) {
    if (points.size() > std::numeric_limits<std::uint32_t>::max()) {
        KOR_THROW("Cannot order the points in space.  There are more than 2^32 - 1 of them.");
    }
    bands = std::max(bands, 1u);
    const Grid grid(points, bands);
    // Written by the bands before they are read: only the list handed back starts filled.
    const LargeArray<std::uint32_t> keys = MakeLargeArray<std::uint32_t>(points.size());
    const LargeArray<std::uint32_t> indices = MakeLargeArray<std::uint32_t>(points.size());
    const LargeArray<std::uint32_t> passed = MakeLargeArray<std::uint32_t>(points.size());
    ParallelBands(
        points.size(),
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                keys[i] = grid.Key(points[i]);
                indices[i] = static_cast<std::uint32_t>(i);
            }
        },
        bands);
    // Three stable passes of 11 bits sort the 31-bit keys, equal keys in index order.
    std::vector<std::uint32_t> order(points.size());
    SortByDigit(keys.get(), indices.get(), passed.get(), points.size(), 0, bands);
    SortByDigit(keys.get(), passed.get(), indices.get(), points.size(), digitBits, bands);
    SortByDigit(keys.get(), indices.get(), order.data(), points.size(), 2 * digitBits, bands);
    return order;
}

} // namespace Kor::Measure
