/*
 * Checks the summary values of a list of floats against numpy, and the colour range and ramp
 * derived from such values against numbers worked by hand. The numpy half sends each case as text
 * to a Python process, reads back five numbers and scales them before comparing. The other half
 * takes each link on its own: mean and deviation give a range, and a range gives the scale and
 * offset of a ramp. It needs /usr/bin/python3 with numpy.
 */
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Measure/HeatMap/ColorRange.h"
#include "Kor/Measure/HeatMap/Statistics.h"
#include "Support/Patience.h"

namespace Kor::Measure::HeatMap {
namespace {

// numpy's minimum, maximum, element n / 2 of the sorted values, mean and population deviation
// of the values, in float64.
std::vector<double> NumpyStatistics(const std::vector<float>& values) {
    std::ostringstream text;
    // Nine significant digits are enough for a float to survive the trip through text, so numpy
    // works on the very same values.
    text.precision(9);
    for (const float v : values) {
        text << v << " ";
    }
    CommandStreams streams;
    streams.input = text.str();
    const auto result = RunCommand(
        {"timeout", Kor::Testing::PatientTimeout(), "/usr/bin/python3", "-c",
         "import sys, numpy\n"
         "v = numpy.array(sys.stdin.read().split(), dtype=numpy.float32).astype(numpy.float64)\n"
         "print(repr(v.min()), repr(v.max()), repr(numpy.sort(v)[len(v) // 2]), repr(v.mean()), repr(v.std()))"},
        streams);
    EXPECT_EQ(result.exitStatus, 0) << "python3-numpy is needed";
    std::istringstream read(result.output);
    // Output that ends early leaves NaN in the places it does not reach, and NaN equals nothing,
    // so the comparisons fail instead of passing on a default.
    std::vector<double> statistics(5, std::nan(""));
    for (double& s : statistics) {
        read >> s;
    }
    return statistics;
}

TEST(Statistics, AgreeWithNumpy) {
    std::mt19937 engine(4);
    std::exponential_distribution<float> skewed(2.0f);
    std::vector<float> many(10001);
    for (float& v : many) {
        v = skewed(engine);
    }
    struct Case {
        std::string name;
        std::vector<float> values;
        float scale;
    };
    // The median is element n / 2 without averaging: {1, 2, 3, 4} gives 3, not 2.5. Scaled by
    // 1000, {1, 2} gives median 2000, mean 1500 and deviation 500.
    const std::vector<Case> cases = {
        {"odd count", {3, 1, 2}, 1},
        {"even count: the upper middle", {1, 2, 3, 4}, 1},
        {"scaled to millimetres", {1, 2}, 1000},
        {"one value", {0.25f}, 1},
        {"equal values", {2, 2, 2}, 1},
        {"negative values", {-1.5f, 4, -3, 0.5f}, 1},
        {"many skewed values", many, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Statistics s(c.values, c.scale);
        const std::vector<double> numpy = NumpyStatistics(c.values);
        ASSERT_EQ(numpy.size(), 5u);
        EXPECT_FLOAT_EQ(s.min, static_cast<float>(numpy[0] * c.scale));
        EXPECT_FLOAT_EQ(s.max, static_cast<float>(numpy[1] * c.scale));
        EXPECT_FLOAT_EQ(s.median, static_cast<float>(numpy[2] * c.scale));
        EXPECT_FLOAT_EQ(s.mean, static_cast<float>(numpy[3] * c.scale));
        // The 1 keeps a tolerance of 1e-6 where the deviation is zero; for a deviation of 500 it
        // grows to about 5e-4.
        EXPECT_NEAR(s.stddev, numpy[4] * c.scale, 1e-6 * (1 + numpy[4] * c.scale));
    }
}

TEST(Statistics, OfNoValuesAreZero) {
    const Statistics s(std::vector<float>{}, 1000.0f);
    EXPECT_EQ(s.min, 0.0f);
    EXPECT_EQ(s.max, 0.0f);
    EXPECT_EQ(s.median, 0.0f);
    EXPECT_EQ(s.mean, 0.0f);
    EXPECT_EQ(s.stddev, 0.0f);
}

TEST(ColorRange, SpansFourDeviationsFromTwoBelowTheMeanButNotBelowZero) {
    struct Case {
        float mean;
        float stddev;
        ColorRange expected;
    };
    // A mean of 0.1 would start at -0.3, so the range starts at 0 and keeps its full width of 4 x
    // 0.2, ending at 0.8 rather than 0.5.
    for (const Case& c : std::vector<Case>{{1.0f, 0.2f, {0.6f, 1.4f}}, {0.1f, 0.2f, {0.0f, 0.8f}}, {3, 0, {3, 3}}}) {
        SCOPED_TRACE(std::to_string(c.mean) + " +- " + std::to_string(c.stddev));
        Statistics s;
        s.mean = c.mean;
        s.stddev = c.stddev;
        const ColorRange range = StatisticsColorRange(s);
        EXPECT_FLOAT_EQ(range.minimumDistance, c.expected.minimumDistance);
        EXPECT_FLOAT_EQ(range.maximumDistance, c.expected.maximumDistance);
    }
}

TEST(ColorRange, RangesWithoutAUsableWidthPutEveryDistanceAtTheBlueEnd) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        ColorRange range;
        RampTransform expected;
    };
    // A usable range gets scale 1 / width and offset -minimum x scale: 2 to 6 gives 0.25 and -0.5,
    // which takes 2 to 0 and 6 to 1. The last two rows are finite and in order, yet a width of
    // 6e38 and the reciprocal of 1e-45 both overflow a float.
    const std::vector<Case> cases = {
        {"0 to 2", {0, 2}, {0.5f, 0}},
        {"2 to 6", {2, 6}, {0.25f, -0.5f}},
        {"zero width", {3, 3}, {0, 0}},
        {"reversed", {3, 1}, {0, 0}},
        {"infinite end", {0, inf}, {0, 0}},
        {"not a number", {nan, 1}, {0, 0}},
        {"wider than a float", {-3e38f, 3e38f}, {0, 0}},
        {"too narrow for its scale", {0, 1e-45f}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RampTransform ramp = ToRamp(c.range);
        EXPECT_EQ(ramp.scale, c.expected.scale);
        EXPECT_EQ(ramp.offset, c.expected.offset);
    }
}

} // namespace
} // namespace Kor::Measure::HeatMap
