/*
 * Compares the nearest-point search of SampleTree with a plain scan over the points. Each cloud is
 * drawn from a seeded engine, the tree is built over it, and each query must give the scan's
 * answer exactly: same index, same squared distance, and the lowest index on a tie. The small
 * clouds are built with several band counts, which must not change the answer, and the large ones
 * with eight bands. The last test fixes by hand what happens when points or queries are not
 * finite.
 */
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Measure/SampleTree.h"

namespace {

using Kor::Measure::SampleTree;
using Point = SampleTree::Point;

// Works in float throughout, because the results are compared bit for bit with the tree's.
// Differences beyond about 1.8e19 square to infinity and very small ones to zero, and both cases
// are part of what the tests expect.
float Squared(const Point& a, const Point& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// The defaults describe a search that found nothing. FLT_MAX is also the bound that the first
// candidate has to beat.
struct Found {
    bool found = false;
    std::uint32_t index = 0;
    float squared = FLT_MAX;
};

// The nearest point of the lowest index, by looking at every point.
Found BruteForce(const std::vector<Point>& points, const Point& query) {
    Found best;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float squared = Squared(points[i], query);
        // The strict comparison keeps the earlier point on a tie, and it turns away infinite and
        // NaN distances, so a scan that meets only those reports nothing found.
        if (squared < best.squared) {
            best = {true, static_cast<std::uint32_t>(i), squared};
        }
    }
    return best;
}

// One cloud: its name for failure messages, a function that makes the point of a given index, and
// how many points to make.
struct Layout {
    std::string name;
    std::function<Point(std::mt19937&, std::size_t)> point;
    std::size_t count;
};

// Every query gets the exact nearest point, of the lowest index where several are as near, for
// clouds whose splits meet runs of equal coordinates, flat and straight clouds, and counts
// around a leaf's.
TEST(SampleTree, FindsTheExactNearestPointOfAnyCloud) {
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
    const auto random = [&](std::mt19937& engine, std::size_t) {
        return Point{uniform(engine), uniform(engine), uniform(engine)};
    };
    const std::vector<Layout> layouts = {
        {"no points", random, 0},
        {"one point", random, 1},
        {"one leaf", random, 16},
        {"one more than a leaf", random, 17},
        {"a wide leaf", random, 32},
        {"one more than a wide leaf", random, 33},
        {"uneven halves", random, 37},
        {"scattered", random, 5000},
        {"on a grid of few values",
         [](std::mt19937& engine, std::size_t) {
             // Four values per axis leave 64 places for 3000 points, so dozens of points share
             // each place and only the index rule decides between them.
             std::uniform_int_distribution<int> cell(0, 3);
             return Point{static_cast<float>(cell(engine)), static_cast<float>(cell(engine)), 0.5f * cell(engine)};
         },
         3000},
        {"all the same point",
         [](std::mt19937&, std::size_t) {
             return Point{1, 2, 3};
         },
         100},
        {"flat",
         [&](std::mt19937& engine, std::size_t) {
             return Point{uniform(engine), uniform(engine), 0};
         },
         2000},
        {"on a line",
         [&](std::mt19937& engine, std::size_t) {
             return Point{0, uniform(engine), 0};
         },
         2000},
        {"tiny and huge",
         [](std::mt19937&, std::size_t i) {
             // Runs from 2^-100 to 2^99 and repeats every 200 points. Distances between the tiny
             // points underflow to zero, so a query on point 4 (2^-96) expects index 0, and
             // distances between the huge ones overflow to infinity.
             const float value = std::ldexp(1.0f, static_cast<int>(i % 200) - 100);
             return Point{value, -value, i % 2 ? value : -value};
         },
         1000},
    };
    // The layouts draw from this one engine in turn, so adding, removing or resizing one changes
    // the points and queries of those after it.
    std::mt19937 engine(13);
    // Reaches past the clouds' -10 to 10, so some queries lie outside the box of the points.
    std::uniform_real_distribution<float> wide(-12.0f, 12.0f);
    for (const auto& layout : layouts) {
        std::vector<Point> points(layout.count);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i] = layout.point(engine, i);
        }
        std::vector<Point> queries(500);
        // The check for an empty cloud also keeps the modulo from dividing by zero.
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // Half of them on the points themselves, where distances tie at zero.
            queries[i] =
                i % 2 || points.empty() ? Point{wide(engine), wide(engine), wide(engine)} : points[i % points.size()];
        }
        for (const unsigned bands : {1u, 3u, 8u}) {
            SCOPED_TRACE(layout.name + ", " + std::to_string(bands) + " bands");
            const SampleTree tree(points, bands);
            for (const auto& query : queries) {
                const Found expected = BruteForce(points, query);
                Found found;
                found.found = tree.Nearest(query, found.index, found.squared);
                ASSERT_EQ(found.found, expected.found);
                std::size_t place = 0;
                float placeSquared = 0;
                // A place is a position in the tree's own storage, not an index into the input;
                // IndexAt and PointAt lead from it back to the point.
                ASSERT_EQ(tree.NearestPlace(query, place, placeSquared), expected.found);
                // An empty cloud has no points[0] to compare with, so the details are checked only
                // after a find.
                if (found.found) {
                    EXPECT_EQ(found.index, expected.index);
                    EXPECT_EQ(found.squared, expected.squared);
                    // The place holds the same point, by index and by position.
                    ASSERT_LT(place, tree.Size());
                    EXPECT_EQ(tree.IndexAt(place), expected.index);
                    EXPECT_EQ(tree.PointAt(place), points[expected.index]);
                    EXPECT_EQ(placeSquared, expected.squared);
                }
            }
        }
    }
}

// Large clouds, whose samples and top nodes many bands share out: every query still gets the
// exact nearest point of the lowest index, also where the points' order or runs of equal
// coordinates could mislead a split.
TEST(SampleTree, LargeCloudsSplitByManyBandsFindTheExactNearestPoint) {
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
    const auto random = [&](std::mt19937& engine, std::size_t) {
        return Point{uniform(engine), uniform(engine), uniform(engine)};
    };
    const std::vector<Layout> layouts = {
        {"scattered", random, 200000},
        {"on a grid of few values",
         [](std::mt19937& engine, std::size_t) {
             // 125 places for 150000 points make runs of about 1200 points at the same position.
             std::uniform_int_distribution<int> cell(0, 4);
             return Point{static_cast<float>(cell(engine)), 0.25f * cell(engine), 0.5f * cell(engine)};
         },
         150000},
        {"in the order of one axis",
         [&](std::mt19937& engine, std::size_t i) {
             // The first coordinate climbs steadily with the index, from 0 to about 15.
             return Point{0.0001f * static_cast<float>(i), uniform(engine), uniform(engine)};
         },
         150000},
        {"every 64th point far out",
         [&](std::mt19937& engine, std::size_t i) {
             // The far points sit at indices 0, 64, 128 and so on, so sampling from index 0 at a
             // stride of 64 would see nothing but them.
             return Point{i % 64 ? uniform(engine) : 1000.0f + uniform(engine), uniform(engine), uniform(engine)};
         },
         262144},
    };
    std::mt19937 engine(17);
    for (const auto& layout : layouts) {
        std::vector<Point> points(layout.count);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i] = layout.point(engine, i);
        }
        std::vector<Point> queries(200);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // The step of 997 spreads the queries over the cloud. In the layout with far points, i
            // = 64 gives 63808, which is 64 x 997 and so one of the far points.
            queries[i] = i % 2 ? Point{uniform(engine), uniform(engine), uniform(engine)} : points[i * 997 % points.size()];
        }
        SCOPED_TRACE(layout.name);
        const SampleTree tree(points, 8);
        for (const auto& query : queries) {
            const Found expected = BruteForce(points, query);
            Found found;
            found.found = tree.Nearest(query, found.index, found.squared);
            ASSERT_TRUE(found.found);
            EXPECT_EQ(found.index, expected.index);
            EXPECT_EQ(found.squared, expected.squared);
        }
    }
}

// Of the five points only 1 and 3 have three finite coordinates, so only these may be returned. A
// query finds nothing when its squared distance to both is infinite or NaN: at 1e30 the square
// overflows a float, even though the query itself is finite.
TEST(SampleTree, NonFiniteCoordinatesAreNeverNearest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<Point> points = {{nan, 0, 0}, {0, 0, 0}, {0, infinity, 0}, {5, 5, 5}, {-infinity, 0, 0}};
    const SampleTree tree(points, 2);
    struct Case {
        std::string name;
        Point query;
        bool found;
        std::uint32_t index;
    };
    const std::vector<Case> cases = {
        {"near the origin", {0.1f, 0, 0}, true, 1},
        {"near the far point", {4, 4, 4}, true, 3},
        {"beside an infinite point", {0, 1e30f, 0}, false, 0},
        {"a query with NaN", {nan, 0, 0}, false, 0},
        {"an infinite query", {0, 0, -infinity}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No point has index 99, so a find that left the index unset would show.
        std::uint32_t index = 99;
        float squared = 0;
        EXPECT_EQ(tree.Nearest(c.query, index, squared), c.found);
        if (c.found) {
            EXPECT_EQ(index, c.index);
        }
    }
    // A cloud of nothing but unusable points must answer like an empty one.
    const std::vector<Point> unusable{{nan, nan, nan}};
    const SampleTree none(unusable, 1);
    std::uint32_t index = 0;
    float squared = 0;
    EXPECT_FALSE(none.Nearest({0, 0, 0}, index, squared));
}

} // namespace
