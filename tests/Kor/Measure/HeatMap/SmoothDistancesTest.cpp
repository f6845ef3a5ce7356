#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "FailingAllocations.h"
#include "Kor/Measure/HeatMap/SmoothDistances.h"
#include "Support/ThrownMessage.h"

namespace Kor::Measure::HeatMap {
namespace {

using Testing::ThrownMessage;

struct Field {
    std::vector<Point3> points;
    std::vector<float> values;
};

// Points spread evenly at random over a cube of the given side, with random values in [0, 1].
Field RandomField(std::size_t count, float side, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, side);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    Field field;
    for (std::size_t i = 0; i < count; ++i) {
        field.points.push_back({coordinate(engine), coordinate(engine), coordinate(engine)});
        field.values.push_back(value(engine));
    }
    return field;
}

TEST(SmoothDistances, SmallFields) {
    // With the radius √127 the table holds the Gaussian at every whole squared distance, so the
    // weight of a neighbour 2 away is exp(-4 / (2 sigma²)) without interpolation.
    const double radius = std::sqrt(127.0);
    const double sigma = 3.0;
    const float w = static_cast<float>(std::exp(-4.0 / (2 * sigma * sigma)));
    struct Case {
        std::string name;
        Field field;
        double radius;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"no points", {}, radius, {}},
        {"an isolated point keeps its value", {{{0, 0, 0}}, {7}}, radius, {7}},
        {"two points 2 apart mix by their weight",
         {{{0, 0, 0}, {2, 0, 0}}, {1, 3}},
         radius,
         {(1 + w * 3) / (1 + w), (3 + w * 1) / (1 + w)}},
        {"a neighbour at exactly the radius is left out", {{{0, 0, 0}, {2, 0, 0}}, {1, 3}}, 2.0, {1, 3}},
        {"points beyond the radius are left out", {{{0, 0, 0}, {0, 0, 20}, {0, 20, 0}}, {1, 2, 3}}, radius, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> smoothed = SmoothDistances(c.field.values, c.field.points, c.radius, sigma);
        ASSERT_EQ(smoothed.size(), c.expected.size());
        for (std::size_t i = 0; i < smoothed.size(); ++i) {
            EXPECT_NEAR(smoothed[i], c.expected[i], 1e-6f) << i;
        }
    }
}

TEST(SmoothDistances, RefusesMismatchedInputsAndEmptyNeighbourhoods) {
    const std::vector<Point3> two = {{0, 0, 0}, {1, 0, 0}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<float> values;
        double radius;
        double sigma;
        std::string message;
    };
    const std::string lengths = "Assertion failed: pointCount == points.size()";
    const std::string parameters = "Assertion failed: filterRadius > 0.0f && filterSigma > 0.0f";
    const std::vector<Case> cases = {
        {"lengths differ, tested before the radius", {1}, 0, 0, lengths},
        {"radius 0", {1, 2}, 0, 1, parameters},
        {"negative sigma", {1, 2}, 1, -1, parameters},
        {"radius not a number", {1, 2}, nan, 1, parameters},
        {"sigma not a number", {1, 2}, 1, nan, parameters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownMessage([&] { SmoothDistances(c.values, two, c.radius, c.sigma); }), c.message);
    }
}

TEST(SmoothDistances, AConstantFieldStaysConstant) {
    Field field = RandomField(20000, 10.0f, 1);
    field.values.assign(field.values.size(), 0.7f);
    // About 30 neighbours per point.
    for (const float value : SmoothDistances(field.values, field.points, 0.7, 0.35)) {
        ASSERT_FLOAT_EQ(value, 0.7f);
    }
}

TEST(SmoothDistances, IsTheGaussianMeanOverTheNeighbourhoodForEveryBandSplit) {
    const Field field = RandomField(3001, 10.0f, 2);
    const double radius = 1.0;
    const double sigma = 0.5;
    // Every pair, with the exact Gaussian: the table's interpolation stays within 1e-4 of it.
    std::vector<float> expected(field.values.size());
    for (std::size_t i = 0; i < field.points.size(); ++i) {
        double total = 0;
        double sum = 0;
        for (std::size_t j = 0; j < field.points.size(); ++j) {
            double squared = 0;
            for (int k = 0; k < 3; ++k) {
                const double d = field.points[i][k] - field.points[j][k];
                squared += d * d;
            }
            if (squared < radius * radius) {
                const double w = std::exp(-squared / (2 * sigma * sigma));
                total += field.values[j] * w;
                sum += w;
            }
        }
        expected[i] = static_cast<float>(total / sum);
    }
    const std::vector<float> oneBand = SmoothDistances(field.values, field.points, radius, sigma, 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(oneBand[i], expected[i], 1e-4f) << i;
    }
    for (const unsigned bands : {2u, 3u, 8u, 5000u}) {
        SCOPED_TRACE(std::to_string(bands) + " bands");
        EXPECT_EQ(SmoothDistances(field.values, field.points, radius, sigma, bands), oneBand);
    }
}

// The table is a plain record, the step and then the weights; between entries a weight is
// interpolated in the squared distance, and from the last entry on it is that entry's.
TEST(SmoothDistances, WeightTable) {
    static_assert(std::is_aggregate_v<WeightLUT>);
    const WeightLUT plain{2.0, {}};
    EXPECT_EQ(plain.step, 2.0);
    // The radius 127 makes the step 127 and the sigma 8 the exponent's factor -1/128, both exact.
    const WeightLUT lut = MakeWeightLUT(127.0, 8.0);
    EXPECT_EQ(lut.step, 127.0);
    EXPECT_EQ(lut.weights[0], 1.0);
    EXPECT_EQ(lut.weights[127], std::exp(-127.0 * 127.0 / 128.0));
    EXPECT_DOUBLE_EQ(Weight(lut, 1.5f * 127.0f), 0.5 * (lut.weights[1] + lut.weights[2]));
    EXPECT_EQ(Weight(lut, 127.0f * 127.0f), lut.weights[127]);
    EXPECT_EQ(Weight(lut, 20000.0f), lut.weights[127]);
}

// Worker threads that cannot allocate fail the call, not the process: in a process started anew,
// whose workers start during the failing call, and here, where earlier calls may have left them.
TEST(SmoothDistances, AFailingBandFailsTheCall) {
    const Field field = RandomField(4000, 10.0f, 3);
    // A forked child would inherit idle workers whose threads it does not have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const Testing::FailingAllocationsOnOtherThreads failing;
            try {
                SmoothDistances(field.values, field.points, 1.0, 0.5, 4);
            } catch (const std::bad_alloc&) {
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    {
        const Testing::FailingAllocationsOnOtherThreads failing;
        EXPECT_THROW(SmoothDistances(field.values, field.points, 1.0, 0.5, 4), std::bad_alloc);
    }
    EXPECT_EQ(SmoothDistances(field.values, field.points, 1.0, 0.5, 4).size(), field.values.size());
}

} // namespace
} // namespace Kor::Measure::HeatMap
