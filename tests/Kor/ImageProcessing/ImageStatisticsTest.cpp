/*
 * Checks the image statistics, mostly on tiny inputs whose results can be worked out by hand:
 * one-row images with an optional mask and two quantiles. The quantiles pick a low and a high
 * intensity, and normalizing stretches the pixels between such a pair to 0..255. Further tests
 * check that refused input and bad masks leave the output as it was, and that a Laplacian pyramid
 * adds back up to the exact image.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ImageFixtures.h"
#include "Kor/ImageProcessing/ImageProcessing.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::ImageProcessing;
using Kor::Testing::Identical;
using Kor::Testing::Row;
using Kor::Testing::ThrownMessage;
using Kor::Testing::Values;

TEST(ImageStatistics, CumulativeDistributionSumsRunningTotals) {
    EXPECT_EQ(CumulativeDistribution(std::vector<int>{}), std::vector<int>{});
    EXPECT_EQ(CumulativeDistribution(std::vector<int>{4}), std::vector<int>{4});
    // A zero repeats the total before it, so the result keeps one entry per input entry.
    EXPECT_EQ(CumulativeDistribution(std::vector<int>{1, 0, 2, 5}), (std::vector<int>{1, 1, 3, 8}));
}

struct RangeCase {
    std::string name;
    std::vector<int> pixels;
    std::vector<int> mask; // empty: every pixel counts
    double lowQuantile;
    double highQuantile;
    double low;
    double high;
};

TEST(ImageStatistics, DynamicRangeFindsTheQuantileIntensities) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Four pixels put quantile 0.25 at rank 1 and 0.75 at rank 3. Low is the first intensity whose
    // running count exceeds its rank, here 20, and high the first whose count reaches its rank,
    // here 30. With {10, 20} and 0.25 the rank 0.5 rounds to 1: low is 20, and high, which would
    // be 10, is raised to it. When no count exceeds the low rank, both results are 256, one above
    // the largest 8-bit intensity.
    const std::vector<RangeCase> cases = {
        {"one intensity", {7, 7, 7, 7}, {}, 0.005, 0.995, 7, 7},
        {"quantiles 0 and 1 give the darkest and brightest", {40, 10, 30, 20}, {}, 0, 1, 10, 40},
        {"inner quantiles", {10, 20, 30, 40}, {}, 0.25, 0.75, 20, 30},
        {"ranks round half away from zero", {10, 20}, {}, 0.25, 0.25, 20, 20},
        {"high never below low", {10, 20, 30, 40}, {}, 0.5, 0.1, 30, 30},
        {"quantiles beyond the ends are clamped", {10, 20, 30}, {}, -3, 7, 10, 30},
        {"a quantile that is not a number counts as 0", {10, 20, 30}, {}, nan, nan, 10, 10},
        {"low quantile 1 finds nothing", {10, 20}, {}, 1, 1, 256, 256},
        {"the mask leaves out the extremes", {0, 50, 60, 255}, {0, 255, 1, 0}, 0, 1, 50, 60},
        {"a mask without counted pixels", {0, 50, 60, 255}, {0, 0, 0, 0}, 0, 1, 256, 256},
        {"the extreme intensities", {0, 255}, {}, 0, 1, 0, 255},
    };
    for (const RangeCase& c : cases) {
        // An empty vector becomes an empty Mat, which means no mask; a row of zeros is different
        // and counts no pixel.
        const cv::Mat mask = c.mask.empty() ? cv::Mat() : Row(c.mask);
        const auto [low, high] = DynamicRange(Row(c.pixels), c.lowQuantile, c.highQuantile, mask);
        EXPECT_EQ(low, c.low) << c.name;
        EXPECT_EQ(high, c.high) << c.name;
    }
}

struct NormalizeCase {
    std::string name;
    std::vector<int> pixels;
    std::vector<int> mask;
    // Stretching needs high minus low to be greater than this; an equal range is copied.
    double minimumRange;
    std::vector<int> expected;
};

TEST(ImageStatistics, NormalizeStretchesOnlyRangesAboveTheMinimum) {
    // Between 50 and 150, 90 becomes (90 - 50) * 255 / 100 = 102. In the masked case the range is
    // 100 to 200, and the uncounted pixels 0 and 255 are still written, ending at 0 and 255.
    const std::vector<NormalizeCase> cases = {
        {"one intensity is copied", {90, 90, 90}, {}, 0, {90, 90, 90}},
        {"the range is stretched to 0..255", {50, 90, 150}, {}, 0, {0, 102, 255}},
        {"a range equal to the minimum is copied", {50, 150}, {}, 100, {50, 150}},
        {"a range just above the minimum is stretched", {50, 150}, {}, 99, {0, 255}},
        {"pixels outside the counted range saturate", {0, 100, 200, 255}, {0, 1, 1, 0}, 0, {0, 0, 255, 255}},
        {"no counted pixel copies", {10, 20}, {0, 0}, 0, {10, 20}},
    };
    for (const NormalizeCase& c : cases) {
        const cv::Mat mask = c.mask.empty() ? cv::Mat() : Row(c.mask);
        const cv::Mat input = Row(c.pixels);
        cv::Mat output;
        Normalize(output, input, 0, 1, c.minimumRange, mask);
        EXPECT_EQ(Values(output), c.expected) << c.name;
        EXPECT_EQ(Values(input), c.pixels) << c.name << ": the input changed";

        // Input and output are one Mat here, so this fails if pixels are overwritten while they
        // are still needed.
        cv::Mat inPlace = input.clone();
        Normalize(inPlace, inPlace, 0, 1, c.minimumRange, mask);
        EXPECT_EQ(Values(inPlace), c.expected) << c.name << ", in place";
    }
}

// Bad input is refused with the message of the refusal, and the output keeps what it held.
TEST(ImageStatistics, RefusedInputLeavesTheOutputAlone) {
    const std::string range = "Cannot compute image dynamic range.  The image must be 8-bit grayscale.";
    const std::string balance = "Cannot white balance image.  The image must be 8-bit with 3 or 4 channels.";
    const std::string empty = "Cannot compute image sharpness.  The image is empty.";
    const std::string sharpness = "Cannot compute image sharpness.  The image must be 8-bit with 1, 3 or 4 channels.";
    const cv::Mat grey(8, 8, CV_8UC1, cv::Scalar(9));
    const cv::Mat colour(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    // Differs in size from each input below, so an output that was merely reallocated would be
    // noticed too.
    const cv::Mat before(2, 2, CV_8UC3, cv::Scalar(7, 7, 7));
    struct Case {
        std::string name;
        // The range and sharpness entries ignore the output and take it only to fit the table.
        std::function<void(cv::Mat& output)> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"range of colour", [&](cv::Mat&) { DynamicRange(colour, 0, 1, {}); }, range},
        {"range of 16 bits", [&](cv::Mat&) { DynamicRange(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), 0, 1, {}); }, range},
        {"normalize colour", [&](cv::Mat& output) { Normalize(output, colour, 0, 1, 0, {}); }, range},
        {"balance grey", [&](cv::Mat& output) { WhiteBalance(output, grey, 0, 1, 0, {}); }, balance},
        {"balance 2 channels", [&](cv::Mat& output) { WhiteBalance(output, cv::Mat(4, 4, CV_8UC2), 0, 1, 0, {}); },
         balance},
        {"balance 16 bits",
         [&](cv::Mat& output) { WhiteBalance(output, cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1)), 0, 1, 0, {}); },
         balance},
        {"sharpness of nothing", [&](cv::Mat&) { Sharpness(cv::Mat()); }, empty},
        {"sharpness of 2 channels", [&](cv::Mat&) { Sharpness(cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1))); },
         sharpness},
        {"sharpness of floats", [&](cv::Mat&) { Sharpness(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1))); }, sharpness},
    };
    for (const Case& c : cases) {
        cv::Mat output = before.clone();
        EXPECT_EQ(ThrownMessage([&] { c.run(output); }), c.message) << c.name;
        EXPECT_TRUE(Identical(output, before)) << c.name;
    }
}

// A mask of the wrong size or type is OpenCV's to refuse, before any output is written.
TEST(ImageStatistics, BadMasksFailBeforeAnyOutput) {
    const cv::Mat grey = Kor::Testing::Noise(16, 16, CV_8UC1, 1);
    const cv::Mat colour = Kor::Testing::Noise(16, 16, CV_8UC3, 2);
    // Each mask is wrong in one way only: its row count, its depth or its channel count.
    const std::vector<std::pair<std::string, cv::Mat>> masks = {
        {"smaller", cv::Mat(8, 16, CV_8UC1, cv::Scalar(255))},
        {"16-bit", cv::Mat(16, 16, CV_16UC1, cv::Scalar(255))},
        {"3 channels", cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(255))},
    };
    for (const auto& [name, mask] : masks) {
        EXPECT_THROW(DynamicRange(grey, 0, 1, mask), cv::Exception) << name;
        // Copying a cv::Mat shares its pixels, so without the clone the comparison below would
        // hold grey against itself.
        cv::Mat output = grey.clone();
        EXPECT_THROW(Normalize(output, output, 0, 1, 0, mask), cv::Exception) << name;
        EXPECT_TRUE(Identical(output, grey)) << name;
        cv::Mat balanced = colour.clone();
        EXPECT_THROW(WhiteBalance(balanced, balanced, 0, 1, 0, mask), cv::Exception) << name;
        EXPECT_TRUE(Identical(balanced, colour)) << name;
    }
}

TEST(ImageStatistics, LaplacePyramidCollapsesBackToTheImage) {
    // Both sides are odd, so doubling a smaller level cannot restore them; signed 16-bit pixels
    // can hold the negative differences between levels.
    const cv::Mat original = Kor::Testing::Noise(37, 53, CV_16SC1, 3);
    for (std::size_t levels : {0u, 1u, 2u, 4u}) {
        // The pyramid works in the buffer of the image it is given, so each round needs its own
        // clone to keep the original intact.
        cv::Mat image = original.clone();
        const std::vector<cv::Mat> pyramid = LaplacePyramid(image, levels);
        ASSERT_EQ(pyramid.size(), levels);
        if (levels == 0) {
            EXPECT_TRUE(Identical(image, original)) << "no level touches the image";
            continue;
        }
        EXPECT_EQ(pyramid[0].data, image.data) << levels << " levels: level 0 is the image's own buffer";
        cv::Mat collapsed = pyramid.back().clone();
        // Counts down from levels - 2 to 0 without using a wrapped unsigned index: 4 levels give
        // 2, 1, 0, and with 1 level the body is skipped.
        for (std::size_t n = levels - 1; n-- > 0;) {
            cv::Mat expanded;
            // Without the target size pyrUp would double the dimensions and miss the odd ones.
            // Adding the level undoes the subtraction exactly, rounding included, only if both use
            // the same expansion.
            cv::pyrUp(collapsed, expanded, pyramid[n].size());
            collapsed = expanded + pyramid[n];
        }
        EXPECT_TRUE(Identical(collapsed, original)) << levels << " levels";
    }
}

} // namespace
