/*
 * Checks SpatialOrder against a slow reference that builds each point's Z-order key one bit at a
 * time and sorts the indices by key. The reference order is worked out once per cloud, and the
 * result must equal it for each band count, so the split of the work cannot show in the answer.
 * The clouds cover empty input, fewer points than bands, crowded cells and points with NaN or
 * infinite coordinates.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Measure/SpatialOrder.h"

namespace {

using Kor::Measure::Point3;
using Kor::Measure::SpatialOrder;

// One bad coordinate rules out the whole point, both from the box and from having a cell.
bool Finite(const Point3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The Z-order over 1024 cells per axis across the box of the finite points, bit by bit, with a
// stable sort: equal cells in index order, non-finite points last.
std::vector<std::uint32_t> ZOrder(const std::vector<Point3>& points) {
    std::array<double, 3> low, high;
    low.fill(std::numeric_limits<double>::infinity());
    high.fill(-std::numeric_limits<double>::infinity());
    for (const auto& p : points) {
        // The finite test is part of the loop condition, so the good coordinates of a point such
        // as {nan, 0, 0} do not stretch the box either.
        for (int axis = 0; axis < 3 && Finite(p); ++axis) {
            low[axis] = std::min(low[axis], static_cast<double>(p[axis]));
            high[axis] = std::max(high[axis], static_cast<double>(p[axis]));
        }
    }
    // Cell keys use 30 bits, so 2^40 sorts the points that keep it behind all the others.
    std::vector<std::uint64_t> keys(points.size(), std::uint64_t{1} << 40);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!Finite(points[i])) {
            continue;
        }
        keys[i] = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = high[axis] - low[axis];
            // A flat axis has no extent to divide by and puts its points in cell 0. On an axis
            // from -30 to 30, coordinate 0 gives 30 x 1024 / 60 = 512.
            const double scaled = extent > 0 ? (points[i][axis] - low[axis]) * (1024 / extent) : 0.0;
            // The highest point scales to 1024, one past the last cell, and is brought back to
            // 1023.
            const auto cell = static_cast<std::uint64_t>(std::min(scaled, 1023.0));
            for (int bit = 0; bit < 10; ++bit) {
                // Three key bits per level, the first axis lowest: cells (1, 2, 0) set bits 0 and
                // 4, which makes key 17.
                keys[i] |= ((cell >> bit) & 1u) << (3 * bit + axis);
            }
        }
    }
    std::vector<std::uint32_t> order(points.size());
    std::iota(order.begin(), order.end(), 0u);
    // The indices start in ascending order and the sort is stable, which is what leaves equal keys
    // in index order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    return order;
}

struct Cloud {
    std::string name;
    std::function<Point3(std::mt19937&, std::size_t)> point;
    std::size_t count;
};

// However the work is split, the order is the Z-order of the points' cells, equal cells in index
// order and the points that have no cell last.
TEST(SpatialOrder, EveryBandSplitGivesTheZOrderOfTheCells) {
    std::uniform_real_distribution<float> uniform(-30.0f, 30.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // The cloud without points can do without a function, because its count of 0 means none is
    // called.
    const std::vector<Cloud> clouds = {
        {"no points", nullptr, 0},
        {"fewer points than bands",
         [&](std::mt19937& engine, std::size_t) {
             return Point3{uniform(engine), uniform(engine), uniform(engine)};
         },
         3},
        {"scattered",
         [&](std::mt19937& engine, std::size_t) {
             return Point3{uniform(engine), uniform(engine), uniform(engine)};
         },
         20000},
        {"many in each cell",
         [](std::mt19937& engine, std::size_t) {
             std::uniform_int_distribution<int> cell(0, 5);
             return Point3{static_cast<float>(cell(engine)), static_cast<float>(cell(engine)), 0.0f};
         },
         5000},
        {"some without a place",
         [&](std::mt19937& engine, std::size_t i) {
             return i % 7 == 0    ? Point3{nan, 0, 0}
                    : i % 11 == 0 ? Point3{0, -infinity, 0}
                                  : Point3{uniform(engine), uniform(engine), uniform(engine)};
         },
         3000},
        {"none with a place",
         [&](std::mt19937&, std::size_t) {
             return Point3{0, 0, nan};
         },
         50},
    };
    std::mt19937 engine(21);
    for (const auto& cloud : clouds) {
        std::vector<Point3> points(cloud.count);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i] = cloud.point(engine, i);
        }
        const auto expected = ZOrder(points);
        // With three points, 8 and 13 bands leave some bands without any.
        for (const unsigned bands : {1u, 2u, 3u, 8u, 13u}) {
            SCOPED_TRACE(cloud.name + ", " + std::to_string(bands) + " bands");
            EXPECT_EQ(SpatialOrder(points, bands), expected);
        }
    }
}

} // namespace
