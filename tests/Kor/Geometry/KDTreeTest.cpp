/*
 * Exercises radius and nearest-neighbour searches on a static point tree, first with small sets
 * whose answers are known, then against brute force, and last from several threads at once. In
 * each test the tree is built once as a const object, and a search fills a collector that the
 * caller passes in and reads afterwards. Distances are squared floats throughout, while the radius
 * collector takes a plain radius. The expectations also fix the order of results: by distance, and
 * by index where distances tie.
 */
#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "Kor/Geometry/KDTree.h"

namespace {

using Kor::Geometry::KDTree;
using Point = std::array<float, 3>;

// No root is taken, so the result compares directly with the distances in the collectors: from (3,
// 0, 0) to the origin it gives 9.
float SquaredDistance(const Point& a, const Point& b) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) {
        sum += (a[k] - b[k]) * (a[k] - b[k]);
    }
    return sum;
}

// The engine is shared with the caller and advances, so a second call yields different points. The
// braces fix the drawing order as x, y, z.
std::vector<Point> RandomPoints(std::size_t count, std::mt19937& engine) {
    std::uniform_real_distribution<float> coordinate(-1, 1);
    std::vector<Point> points(count);
    for (auto& p : points) {
        p = {coordinate(engine), coordinate(engine), coordinate(engine)};
    }
    return points;
}

TEST(KDTree, RadiusIsStrict) {
    // Squared distances from the origin are 0, 1, about 0.998 and 4. Point 1 lies exactly on the
    // radius and must be left out.
    const std::vector<Point> points = {{0, 0, 0}, {1, 0, 0}, {0, 0.999f, 0}, {0, 0, -2}};
    const KDTree tree{KDTree::Points(points)};
    const Point query{0, 0, 0};
    KDTree::RadiusResult result(1.0);
    tree.RadiusSearch(query.data(), result);
    ASSERT_EQ(result.neighbours.size(), 2u);
    EXPECT_EQ(result.neighbours[0].first, 0u);
    EXPECT_EQ(result.neighbours[1].first, 2u);
    EXPECT_FLOAT_EQ(result.neighbours[1].second, 0.999f * 0.999f);

    // Squaring -1 gives 1, which would let in points 0 and 2, so the sign has to count.
    KDTree::RadiusResult negative(-1.0);
    tree.RadiusSearch(query.data(), negative);
    EXPECT_TRUE(negative.neighbours.empty());
    // Even the point at the query itself is excluded, because 0 is not less than 0.
    KDTree::RadiusResult zero(0.0);
    tree.RadiusSearch(query.data(), zero);
    EXPECT_TRUE(zero.neighbours.empty());
}

// Equal distances come by index, whatever order the tree meets the points in.
TEST(KDTree, EqualDistancesComeInTheOrderOfTheirIndices) {
    const std::vector<Point> directions = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    std::vector<Point> points;
    // Since 7 leaves 1 modulo 6, this cycles through the directions in order. Each location gets
    // 50 coincident points, and all 300 lie at squared distance 1.
    for (std::size_t i = 0; i < 300; ++i) {
        points.push_back(directions[(7 * i) % directions.size()]);
    }
    const KDTree tree{KDTree::Points(points), 4};
    const Point query{0, 0, 0};
    KDTree::RadiusResult result(1.5);
    tree.RadiusSearch(query.data(), result);
    ASSERT_EQ(result.neighbours.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(result.neighbours[i].first, i);
    }
}

TEST(KDTree, EmptyTreeFindsNothing) {
    const std::vector<Point> none;
    const KDTree tree{KDTree::Points(none)};
    const Point query{0, 0, 0};
    KDTree::KNNResult nearest;
    tree.NearestSearch(query.data(), nearest);
    EXPECT_EQ(nearest.count, 0u);
    KDTree::RadiusResult result(10.0);
    tree.RadiusSearch(query.data(), result);
    EXPECT_TRUE(result.neighbours.empty());
}

TEST(KDTree, AgreesWithBruteForceOnRandomPoints) {
    std::mt19937 engine(7);
    const auto points = RandomPoints(5000, engine);
    const auto queries = RandomPoints(300, engine);
    const KDTree tree{KDTree::Points(points)};
    const double radius = 0.2;
    // Squared in float like the distances: a double threshold could differ in the last bits and
    // change which borderline points belong.
    const float squaredRadius = static_cast<float>(radius) * static_cast<float>(radius);
    for (const auto& q : queries) {
        std::vector<std::pair<std::uint32_t, float>> expected;
        for (std::uint32_t i = 0; i < points.size(); ++i) {
            const float d = SquaredDistance(points[i], q);
            if (d < squaredRadius) {
                expected.emplace_back(i, d);
            }
        }
        KDTree::RadiusResult result(radius);
        tree.RadiusSearch(q.data(), result);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(result.neighbours.size(), expected.size());
        EXPECT_TRUE(std::is_sorted(result.neighbours.begin(), result.neighbours.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
        auto found = result.neighbours;
        // Pairs sort by index first, which matches the ascending order in which expected was
        // filled.
        std::sort(found.begin(), found.end());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].first, expected[i].first);
            EXPECT_NEAR(found[i].second, expected[i].second, 1e-6);
        }

        KDTree::KNNResult_<4> nearest;
        tree.NearestSearch(q.data(), nearest);
        // Distance comes first in the pair, so sorting ranks by distance and then by lower index.
        std::vector<std::pair<float, std::uint32_t>> all;
        for (std::uint32_t i = 0; i < points.size(); ++i) {
            all.emplace_back(SquaredDistance(points[i], q), i);
        }
        std::partial_sort(all.begin(), all.begin() + 4, all.end());
        ASSERT_EQ(nearest.count, 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(nearest.distances[k], all[k].first, 1e-6);
        }
        // Only the nearest index is compared; later ranks are checked by distance, as near-equal
        // points could swap places through rounding.
        EXPECT_EQ(nearest.indices[0], all[0].second);
    }
}

TEST(KDTree, CollectorHoldsFewerThanItsCapacityOnSmallTrees) {
    // The farther point is listed first, so the expected indices 1, 0 show sorting by distance and
    // not input order.
    const std::vector<Point> points = {{3, 0, 0}, {1, 0, 0}};
    const KDTree tree{KDTree::Points(points)};
    const Point query{0, 0, 0};
    KDTree::KNNResult_<3> nearest;
    tree.NearestSearch(query.data(), nearest);
    ASSERT_EQ(nearest.count, 2u);
    EXPECT_EQ(nearest.indices[0], 1u);
    EXPECT_EQ(nearest.indices[1], 0u);
    EXPECT_FLOAT_EQ(nearest.distances[1], 9);
}

TEST(KDTree, ConcurrentSearchesOfOneTree) {
    std::mt19937 engine(11);
    const auto points = RandomPoints(20000, engine);
    const auto queries = RandomPoints(2000, engine);
    const KDTree tree{KDTree::Points(points)};
    std::vector<std::uint32_t> serial(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        KDTree::KNNResult nearest;
        tree.NearestSearch(queries[i].data(), nearest);
        serial[i] = nearest.indices[0];
    }
    std::vector<std::uint32_t> parallel(queries.size());
    std::vector<std::thread> threads;
    for (std::size_t band = 0; band < 4; ++band) {
        // The band is captured by value because the loop variable changes while threads run.
        // Everything else is by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, band] {
            // Band 1 takes queries 1, 5, 9 and so on, so no two threads write the same element and
            // no lock is needed.
            for (std::size_t i = band; i < queries.size(); i += 4) {
                KDTree::KNNResult nearest;
                tree.NearestSearch(queries[i].data(), nearest);
                parallel[i] = nearest.indices[0];
            }
        });
    }
    // Joining must come before the comparison, which reads what the threads wrote.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(parallel, serial);
}

} // namespace
