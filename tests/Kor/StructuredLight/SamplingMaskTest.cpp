#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/StructuredLight/SamplingMask.h"

namespace {

using Kor::StructuredLight::CreateRandomSamplingMask;
using Kor::StructuredLight::CreateRegularSamplingMask;

TEST(RegularSamplingMask, SelectsTheCrossingsOfEvenlySpacedLines) {
    const cv::Mat mask = CreateRegularSamplingMask({10, 10}, 0.25);
    ASSERT_EQ(mask.type(), CV_8UC1);
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 10; ++c) {
            EXPECT_EQ(mask.at<std::uint8_t>(r, c), r % 2 == 0 && c % 2 == 0 ? 255 : 0) << r << ", " << c;
        }
    }
    // A wide grid takes its rows from the same pattern as its columns.
    const cv::Mat wide = CreateRegularSamplingMask({400, 30}, 0.0625);
    EXPECT_EQ(cv::countNonZero(wide), 100 * 8);
}

struct RateCase {
    const char* name;
    double rate;
    int selected;  // of a 40 x 25 grid
};

class SamplingMaskLimits : public ::testing::TestWithParam<RateCase> {};

TEST_P(SamplingMaskLimits, SelectNoneOrAllAtTheEnds) {
    const RateCase& c = GetParam();
    EXPECT_EQ(cv::countNonZero(CreateRegularSamplingMask({40, 25}, c.rate)), c.selected);
    EXPECT_EQ(cv::countNonZero(CreateRandomSamplingMask({40, 25}, c.rate)), c.selected);
}

INSTANTIATE_TEST_SUITE_P(Rates, SamplingMaskLimits,
                         ::testing::Values(RateCase{"Zero", 0, 0}, RateCase{"Negative", -1, 0},
                                           RateCase{"One", 1, 1000}, RateCase{"AboveOne", 7, 1000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

// The random mask is drawn from OpenCV's generator, so only its properties are checked: its
// values, its density and that it changes from call to call.
TEST(RandomSamplingMask, HasTheAskedDensityAndDiffersEachTime) {
    const cv::Size grid(400, 300);
    for (double rate : {0.05, 0.3, 0.8}) {
        const cv::Mat first = CreateRandomSamplingMask(grid, rate);
        const cv::Mat second = CreateRandomSamplingMask(grid, rate);
        ASSERT_EQ(first.type(), CV_8UC1);
        ASSERT_EQ(first.size(), grid);
        EXPECT_EQ(cv::countNonZero(first == 0) + cv::countNonZero(first == 255), 120000);
        // 120000 draws: the density is within 0.01 of the rate far beyond chance.
        EXPECT_NEAR(cv::countNonZero(first) / 120000.0, rate, 0.01) << rate;
        EXPECT_GT(cv::countNonZero(first != second), 0) << rate;
    }
}

} // namespace
