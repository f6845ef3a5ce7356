/*
 * Checks how Create colours a point cloud by its distance to a reference mesh. The tests place
 * points at chosen heights over a flat square, so the distances are known beforehand. Create works
 * on the cloud in place, dropping outliers with their normals and filling in colours, and returns
 * the statistics and the colour range; the tests compare both sides of that result. Steps of 1/64
 * and 1/128 are exact in float, which lets many comparisons do without a tolerance.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Measure/HeatMap/HeatMap.h"
#include "Support/ThrownMessage.h"

namespace Kor::Measure::HeatMap {
namespace {

using Geometry::Mesh;
using Geometry::PointCloud;

// The square from (0, 0) to (1, 1) at z = 0, without normals.
Mesh UnitSquare() {
    Mesh square;
    square.vertices_ = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    square.triangles_ = {{0, 1, 2}, {0, 2, 3}};
    return square;
}

// Points above the middle of the square at the given heights, with upward normals. Heights up to
// 0.1 lie so close to the square's samples that their distances are the heights exactly.
PointCloud Above(const std::vector<double>& heights) {
    PointCloud cloud;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // The points spread along x from 0.4 to just under 0.6, so no two coincide: four heights
        // give 0.4, 0.45, 0.5 and 0.55.
        cloud.points_.emplace_back(0.4 + 0.2 * static_cast<double>(i) / static_cast<double>(heights.size()), 0.5,
                                   heights[i]);
        cloud.normals_.emplace_back(0, 0, static_cast<double>(i));  // tells the points apart
    }
    return cloud;
}

std::vector<double> Heights(const PointCloud& cloud) {
    std::vector<double> heights;
    for (const auto& p : cloud.points_) {
        heights.push_back(p.z());
    }
    return heights;
}

TEST(CreateHeatMap, OutlierRules) {
    // The distances 1, 2, 3 and 10 (in units of 1/128): mean 4, median 3, deviation √12.5.
    const double u = 1.0 / 128;
    // The largest distance stands second, so removing it shifts the points behind it and a mix-up
    // between points and normals would show.
    const std::vector<double> heights = {1 * u, 10 * u, 2 * u, 3 * u};
    const float deviation = std::sqrt(12.5f);
    struct Case {
        std::string name;
        OutlierRemoval rule;
        std::vector<double> kept;
        ColorRange range;  // in units
    };
    // The limit comes from the distances before removal and is also the upper end of the range:
    // twice the median 3 gives 6, half the mean 4 gives 2. A distance equal to the limit stays, as
    // 2 does there. With no rule, the mean less two deviations is below 0, so the range starts at
    // 0 and keeps its width of four deviations, about 14.14 units, instead of ending at the mean
    // plus two, 11.07.
    const std::vector<Case> cases = {
        {"none: mean +- 2 deviations from 0", {OutlierRemoval::None, 5}, heights, {0, 4 * deviation}},
        {"distance 2.5", {OutlierRemoval::Distance, float(2.5 * u)}, {1 * u, 2 * u}, {0, 2.5f}},
        {"twice the median", {OutlierRemoval::MedianFactor, 2}, {1 * u, 2 * u, 3 * u}, {0, 6}},
        {"half the mean", {OutlierRemoval::MeanFactor, 0.5f}, {1 * u, 2 * u}, {0, 2}},
        {"one deviation above the mean",
         {OutlierRemoval::StandardDeviations, 1},
         {1 * u, 2 * u, 3 * u},
         {0, 4 + deviation}},
        {"a threshold of 0 removes nothing", {OutlierRemoval::Distance, 0}, heights, {0, 0}},
        {"a negative threshold removes nothing", {OutlierRemoval::MeanFactor, -1}, heights, {0, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud = Above(heights);
        const Results results = Create(cloud, UnitSquare(), 0, 0, c.rule, 0, 0);
        EXPECT_EQ(Heights(cloud), c.kept);
        ASSERT_EQ(cloud.normals_.size(), c.kept.size());
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            // The heights differ from one another, so the search gives the point's index in the
            // full cloud, which Above stored in its normal. The height of 3 units has index 3
            // there but index 2 after the removal.
            const auto original = std::find(heights.begin(), heights.end(), c.kept[i]) - heights.begin();
            EXPECT_EQ(cloud.normals_[i].z(), static_cast<double>(original)) << "normals go with their points";
        }
        EXPECT_EQ(cloud.colors_.size(), c.kept.size());
        EXPECT_NEAR(results.colorRange.minimumDistance, c.range.minimumDistance * u, 1e-6);
        EXPECT_NEAR(results.colorRange.maximumDistance, c.range.maximumDistance * u, 1e-6);
        // The statistics describe the points that remain, unlike the range, which rests on the
        // full cloud.
        std::vector<float> kept(c.kept.begin(), c.kept.end());
        const Statistics expected(kept, 1.0f);
        EXPECT_FLOAT_EQ(results.statistics.max, expected.max);
        EXPECT_FLOAT_EQ(results.statistics.median, expected.median);
        EXPECT_FLOAT_EQ(results.statistics.mean, expected.mean);
    }
}

TEST(CreateHeatMap, ColoursRunFromBlueThroughGreenToRedAcrossTheRange) {
    const double step = 1.0 / 64;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Eigen::Vector3d blue(0, 0, 1), green(0, 1, 0), red(1, 0, 0);
    // 20 points on the square and one far above: the range of mean +- 2 deviations ends below it.
    std::vector<double> oneHigh(20, 0.0);
    // The mean is 4/21 of a step and the deviation about 0.85 steps, so the range ends near 3.41
    // steps, short of this point at 4.
    oneHigh.push_back(4 * step);
    std::vector<Eigen::Vector3d> twentyBlueOneRed(20, blue);
    twentyBlueOneRed.push_back(red);
    struct Case {
        std::string name;
        std::vector<double> heights;
        OutlierRemoval rule;
        std::vector<Eigen::Vector3d> colours;
        double tolerance;
    };
    // The position t of a distance within the range picks the colour: 0 is blue, 1/4 cyan, 1/2
    // green, 3/4 yellow and 1 red. A range of zero width or one spoiled by a NaN gives no usable
    // t, and blue stands in. Under the Distance rule the NaN point is dropped instead, so the
    // other point keeps its t of 1/2.
    const std::vector<Case> cases = {
        {"t = 0, 0.5 and 1 exactly", {0, step, 2 * step}, {OutlierRemoval::Distance, float(2 * step)},
         {blue, green, red}, 0},
        {"a quarter and three quarters", {step, 3 * step}, {OutlierRemoval::Distance, float(4 * step)},
         {{0, 1, 1}, {1, 1, 0}}, 1e-6},
        {"beyond the range is red", oneHigh, {OutlierRemoval::None, 0}, twentyBlueOneRed, 0},
        {"a range of zero width: blue", {step, 6 * step}, {OutlierRemoval::Distance, 0}, {blue, blue}, 0},
        {"equal distances have no width: blue", {step, step}, {OutlierRemoval::None, 0}, {blue, blue}, 0},
        {"a point without coordinates makes the range unusable: blue", {step, nan}, {OutlierRemoval::None, 0},
         {blue, blue}, 0},
        {"a point without coordinates is an outlier", {step, nan}, {OutlierRemoval::Distance, float(2 * step)},
         {green}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud = Above(c.heights);
        Create(cloud, UnitSquare(), 0, 0, c.rule, 0, 0);
        ASSERT_EQ(cloud.colors_.size(), c.colours.size());
        for (std::size_t i = 0; i < c.colours.size(); ++i) {
            EXPECT_LE((cloud.colors_[i] - c.colours[i]).cwiseAbs().maxCoeff(), c.tolerance)
                << i << ": " << cloud.colors_[i].transpose();
        }
    }
}

TEST(CreateHeatMap, SmoothingChangesTheColoursButNotTheStatistics) {
    const double step = 1.0 / 64;
    PointCloud cloud = Above({0, 2 * step});
    // Unsmoothed, the points would sit at t = 0 and t = 1, blue and red, both with a green channel
    // of 0. Averaged, they come close to t = 0.5, while the minimum and maximum must remain the
    // raw distances.
    const OutlierRemoval rule{OutlierRemoval::Distance, float(2 * step)};
    // The two points are 0.1 apart: within the radius each mixes in the other.
    const Results results = Create(cloud, UnitSquare(), 0, 0, rule, 1.0, 10.0);
    EXPECT_EQ(results.statistics.max, float(2 * step));
    EXPECT_EQ(results.statistics.min, 0.0f);
    for (const auto& colour : cloud.colors_) {
        EXPECT_NEAR(colour.y(), 1.0, 1e-3) << "both about half-way: green";
    }
}

TEST(CreateHeatMap, RefusalsLeaveTheCloudAsItWas) {
    const PointCloud original = Above({0.01, 0.02});
    Mesh broken = UnitSquare();
    // The square has vertices 0 to 3, so 4 is the first index past the end.
    broken.triangles_.push_back({0, 2, 4});
    struct Case {
        std::string name;
        Mesh mesh;
        OutlierRemoval rule;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"type 7", UnitSquare(), {7, 1}, "Unhandled outlier removal type."},
        {"type -1", UnitSquare(), {-1, 1}, "Unhandled outlier removal type."},
        {"a triangle naming a vertex that is not there", broken, {OutlierRemoval::None, 0},
         "Cannot create the heat map.  A triangle of the reference mesh names a vertex that does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Create changes its argument, so each case starts from a fresh copy.
        PointCloud cloud = original;
        EXPECT_EQ(Testing::ThrownMessage([&] { Create(cloud, c.mesh, 1.0, 1.0, c.rule, 0, 0); }), c.message);
        EXPECT_EQ(cloud.points_, original.points_);
        EXPECT_TRUE(cloud.colors_.empty());
    }
}

TEST(CreateHeatMap, AnEmptyCloudGivesZeroStatistics) {
    // With no points there is no median to pick and the mean would divide by 0, so these types
    // must give zeros without throwing.
    for (const int type : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(type);
        PointCloud cloud;
        const Results results = Create(cloud, UnitSquare(), 0, 0, {type, 2}, 1.0, 1.0);
        EXPECT_EQ(results.statistics.max, 0.0f);
        EXPECT_EQ(results.statistics.stddev, 0.0f);
        EXPECT_TRUE(cloud.colors_.empty());
    }
}

} // namespace
} // namespace Kor::Measure::HeatMap
