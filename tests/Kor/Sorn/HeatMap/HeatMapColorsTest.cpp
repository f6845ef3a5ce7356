/*
 * Checks the way from distances to vertex colours: statistics over the kept distances, a scale and
 * offset taken from a colour setting or from those statistics, and a ramp that turns the scaled
 * value into a colour. The first two tests call the statistics and the ramp directly. The others
 * share a fixture that creates a heat map folder and then writes known distances into its cache.
 * They open that folder by its name alone, so the results follow from the planted values and not
 * from geometry.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/VectorIO.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Measure/HeatMap/ColorRamp.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Sorn {
namespace {

using Color = Settings::Export::Color;
using Rgb = std::array<float, 3>;

TEST(CreateDescriptor, StatisticsOfTheKeptDistances) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<float> distances;
        Descriptors::HeatMap expected;
    };
    // The expected members stand in the order count, min, max, median, mean and stddev; the last
    // one is not compared. The deviation divides by the count: 5, 1, 3, 3, 8 has mean 4 and
    // squared differences summing to 28, and 28 / 5 = 5.6.
    const std::vector<Case> cases = {
        {"even count: the upper middle", {4, 1, 3, 2}, {4, 1, 4, 3, 2.5f, std::sqrt(1.25f), 0}},
        {"odd count", {5, 1, 3, 3, 8}, {5, 1, 8, 3, 4, std::sqrt(5.6f), 0}},
        {"one value", {0.5f}, {1, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0}},
        {"none", {}, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptors::HeatMap d;
        // A NaN equals nothing, so the comparison of min passes only if CreateDescriptor writes
        // the member, even for an empty list.
        d.min = nan;
        CreateDescriptor(d, c.distances, 0.0f);
        EXPECT_EQ(d.count, c.expected.count);
        EXPECT_EQ(d.min, c.expected.min);
        EXPECT_EQ(d.max, c.expected.max);
        EXPECT_EQ(d.median, c.expected.median);
        // Mean and deviation are sums that may round, so they get a tolerance. Min, max and median
        // are elements of the input and must match exactly.
        EXPECT_FLOAT_EQ(d.mean, c.expected.mean);
        EXPECT_FLOAT_EQ(d.stddev, c.expected.stddev);
    }
}

TEST(RampColor, TheScaleRunsFromBlueThroughGreenToRed) {
    struct Case {
        float t;
        Rgb color;
    };
    // Quarter steps hit the corner colours, and 0.125 lies halfway from blue to cyan, hence half
    // green. Values beyond either end take the end colour, infinity included, and NaN counts as
    // the low end.
    const std::vector<Case> cases = {
        {-1.0f, {0, 0, 1}}, {0.0f, {0, 0, 1}},  {0.25f, {0, 1, 1}}, {0.5f, {0, 1, 0}},
        {0.75f, {1, 1, 0}}, {1.0f, {1, 0, 0}},  {2.0f, {1, 0, 0}},  {0.125f, {0, 0.5f, 1}},
        {std::numeric_limits<float>::quiet_NaN(), {0, 0, 1}},
        {std::numeric_limits<float>::infinity(), {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.t));
        const Rgb color = Measure::HeatMap::RampColor(c.t);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(color[i], c.color[i], 1e-6f);
        }
    }
}

// A heat map whose cached distances are given: 0, 1, 2, 3 at the four vertices of a square.
class HeatMapColorsTest : public ::testing::Test {
protected:
    // The order matters: the constructor sets up the folder, Source() produces the mesh, and the
    // distances are written last, one for each of the four vertices.
    HeatMapColorsTest() {
        Geometry::AnyMesh square;
        square.positions = {{0, 0, 0}, {0.5f, 0, 0}, {0.5f, 0.5f, 0}, {0, 0.5f, 0}};
        square.triangles = {{0, 1, 2}, {0, 2, 3}};
        Geometry::Asset::WritePLY(directory / "scan.ply", square);
        HeatMap::Scan scan;
        scan.filename = directory / "scan.ply";
        HeatMap created(folder, {scan}, {scan}, 0.0f);
        created.Source();
        WriteVector(created.DistancesFilename(), distances);
    }

    Testing::TemporaryDirectory directory;
    // Must be declared after directory, whose path its initialiser uses.
    std::string folder = directory / "HeatMap";
    std::vector<float> distances = {0, 1, 2, 3};
};

TEST_F(HeatMapColorsTest, TheColourTransformComesFromTheSettingOrTheStatistics) {
    const float mean = 1.5f;
    const float stddev = std::sqrt(1.25f);
    // The range from two deviations below the mean to two above it is four deviations wide, and
    // the scale is the inverse of that width.
    const float statisticsScale = 1.0f / (4.0f * stddev);
    struct Case {
        std::string name;
        std::optional<Color> color;
        float outlierDistance;
        std::pair<float, float> transform;
    };
    // A colour holds scale, offset, min and max in that order. Min 1 and max 3 give the scale 1 /
    // (3 - 1) = 0.5 and the offset -1 * 0.5 = -0.5; the lone offset of that case is ignored. With
    // the statistics, 1.5 - 2 * 1.118 is negative, so the lower end becomes 0. In the last case
    // the width, 6e38, overflows a float, and a zero transform is expected.
    const std::vector<Case> cases = {
        {"scale and offset win over min and max", Color{2.0f, -1.0f, 5.0f, 9.0f}, 0, {2.0f, -1.0f}},
        {"min and max", Color{std::nullopt, -1.0f, 1.0f, 3.0f}, 0, {0.5f, -0.5f}},
        {"no setting: mean +- 2 sigma, floored at 0", std::nullopt, 0,
         {statisticsScale, -statisticsScale * std::max(0.0f, mean - 2 * stddev)}},
        {"min not below max falls back to the statistics", Color{std::nullopt, std::nullopt, 3.0f, 3.0f}, 0,
         {statisticsScale, 0.0f}},
        {"one distance kept has no width: all blue", std::nullopt, 0.5f, {0.0f, 0.0f}},
        {"a range wider than a float", Color{std::nullopt, std::nullopt, -3e38f, 3e38f}, 0, {0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeatMap heatMap(folder);
        heatMap.SetOutlierDistance(c.outlierDistance);
        const auto [scale, offset] = heatMap.ColorTransform(c.color);
        EXPECT_FLOAT_EQ(scale, c.transform.first);
        EXPECT_FLOAT_EQ(offset, c.transform.second);
        for (const auto& color : heatMap.SetColors(c.color).colors) {
            // A NaN fails both comparisons, so this also shows that the degenerate ranges yield
            // proper colours.
            for (const float component : color) {
                EXPECT_TRUE(component >= 0.0f && component <= 1.0f);
            }
        }
    }
}

TEST_F(HeatMapColorsTest, VerticesAreColouredByTheirDistances) {
    HeatMap heatMap(folder);
    // Min 1 and max 2 give scale 1 and offset -1, so the distances 0, 1, 2, 3 land at -1, 0, 1, 2
    // on the ramp: two blue, two red.
    const auto& mesh = heatMap.SetColors(Color{std::nullopt, std::nullopt, 1.0f, 2.0f});
    const std::vector<Rgb> expected = {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(mesh.colors, expected);
    // Over the range 0 to 4, the distance 2 of the third vertex lands at 0.5, which is green.
    const auto& spread = heatMap.SetColors(Color{std::nullopt, std::nullopt, 0.0f, 4.0f});
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(spread.colors[2][i], (Rgb{0, 1, 0})[i], 1e-6f);
    }
}

TEST_F(HeatMapColorsTest, TheOutlierCutRecomputesOnlyTheStatistics) {
    HeatMap heatMap(folder);
    EXPECT_EQ(heatMap.Descriptor().count, 4u);
    // A cut at 1.5 keeps 0 and 1. Their upper middle is 1, so median and max agree, while
    // Distances() still returns all four values.
    heatMap.SetOutlierDistance(1.5f);
    const auto& cut = heatMap.Descriptor();
    EXPECT_EQ(cut.count, 2u);
    EXPECT_EQ(cut.max, 1.0f);
    EXPECT_EQ(cut.median, 1.0f);
    EXPECT_EQ(cut.outlierDistance, 1.5f);
    EXPECT_EQ(heatMap.Distances(), distances);
}

} // namespace
} // namespace Kor::Sorn
