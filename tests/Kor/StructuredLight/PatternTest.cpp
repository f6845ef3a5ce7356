/*
 * Checks the fringe patterns made for the projector: pixel values, byte layouts, orientation, the
 * set of frequencies and the errors for bad arguments. The drawing tests build a small Pattern,
 * draw one combination of orientation, frequency index and phase, and compare pixels with numbers
 * worked out by hand or with the cosine of the synthetic scanner. The refusal tests run a table of
 * failing calls on objects shared between the rows, and look for side effects after each call.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Support/ThrownMessage.h"
#include "Kor/StructuredLight/Pattern.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

using Kor::StructuredLight::Pattern;

using Kor::Testing::ThrownMessage;

// The grey level of pixel x of row y, whatever the format.
int Intensity(const cv::Mat& image, int y, int x, Pattern::Format format) {
    // elemSize is the size of a whole pixel, 1 byte for Gray up to 4 for RGBA, so x counts pixels
    // and not bytes.
    const std::uint8_t* pixel = image.ptr<std::uint8_t>(y) + x * image.elemSize();
    if (format == Pattern::RGB565) {
        // On a little-endian machine the second byte of a 565 pixel holds a five-bit channel above
        // three bits of green. Shifting down and up again drops the green bits: 0xBD gives 23,
        // then 184.
        return (pixel[1] >> 3) << 3;
    }
    // The colour channels of a grey pixel are equal, so the first byte stands for the pixel in the
    // other formats.
    return pixel[0];
}

TEST(Pattern, PixelsOfTheFirstColumnAndRow) {
    struct Case {
        int width;
        int frequency;
        int phase;
        int x;
        int expected;
    };
    // The numbers follow 255 * (0.5 + 0.5 * cos(a)), where a starts at 60 degrees, grows by 120
    // per phase and by 360 * 2^f over the width. At width 8 and f 0, x 2 gives a = 150 and the
    // level 17, and x 4 gives a = 240 and the level 64. With f 1, x 4 is a full period on, so 191
    // returns.
    const Case cases[] = {
        {854, 0, 0, 0, 191}, {854, 0, 1, 0, 0}, {854, 0, 2, 0, 191},
        {8, 0, 0, 0, 191},   {8, 0, 0, 2, 17},  {8, 0, 0, 4, 64},
        {8, 1, 0, 0, 191},   {8, 1, 0, 4, 191},
    };
    for (const Pattern::Format format : {Pattern::Gray, Pattern::RGB565, Pattern::RGB, Pattern::RGBA}) {
        for (const Case& c : cases) {
            const Pattern pattern(c.width, 6, format, {c.frequency});
            cv::Mat image;
            pattern.Draw(image, 0, c.frequency, c.phase);
            // A format's value is its channel count less one, so RGB565 is expected as two 8-bit
            // channels and not as one 16-bit element.
            ASSERT_EQ(image.type(), CV_8UC(format + 1));
            // Five bits cannot hold the full level, so the expected value loses its low three bits
            // as well: 191 becomes 184 and 17 becomes 16.
            const int expected = format == Pattern::RGB565 ? (c.expected >> 3) << 3 : c.expected;
            EXPECT_EQ(Intensity(image, 5, c.x, format), expected)
                << "format " << format << " width " << c.width << " f " << c.frequency << " phase " << c.phase;
        }
    }
}

TEST(Pattern, PixelLayoutsOfTheFormats) {
    const auto firstPixel = [](Pattern::Format format) {
        cv::Mat image;
        Pattern(8, 2, format, {0}).Draw(image, 0, 0, 0);
        return image;
    };
    std::uint16_t rgb565 = 0;
    // The temporary image lives until the end of this statement, so its data pointer is still
    // valid while the two bytes are copied.
    std::memcpy(&rgb565, firstPixel(Pattern::RGB565).data, 2);
    // 191 cut to five, six and five bits is 23, 47 and 23, which packed together give 0xBDF7.
    EXPECT_EQ(rgb565, 0xBDF7);
    EXPECT_EQ(firstPixel(Pattern::RGB).at<cv::Vec3b>(0, 0), cv::Vec3b(191, 191, 191));
    EXPECT_EQ(firstPixel(Pattern::RGBA).at<cv::Vec4b>(0, 0), cv::Vec4b(191, 191, 191, 0xFF));
}

TEST(Pattern, VerticalOrientationVariesDownTheRows) {
    // With 8 rows the levels match those of a horizontal pattern 8 pixels wide: 17 a quarter of
    // the way down and 64 half way. Columns 0 and 2 of one row must agree, since nothing varies
    // across it.
    const Pattern pattern(3, 8, Pattern::Gray, {0});
    cv::Mat vertical;
    cv::Mat other;
    pattern.Draw(vertical, 1, 0, 0);
    pattern.Draw(other, 2, 0, 0);
    EXPECT_EQ(vertical.at<std::uint8_t>(2, 0), 17);
    EXPECT_EQ(vertical.at<std::uint8_t>(2, 2), 17);
    EXPECT_EQ(vertical.at<std::uint8_t>(4, 1), 64);
    EXPECT_EQ(cv::countNonZero(vertical != other), 0) << "any orientation but 0 draws the vertical pattern";
}

// The synthetic scanner renders the continuous cosine that the pattern samples at its pixels.
TEST(Pattern, MatchesTheCosineOfTheSyntheticScanner) {
    const Pattern pattern(64, 40, Pattern::Gray, {0, 3, 5});
    for (const int f : {0, 3, 5}) {
        for (int phase = 0; phase < 3; ++phase) {
            cv::Mat horizontal;
            cv::Mat vertical;
            pattern.Draw(horizontal, 0, f, phase);
            pattern.Draw(vertical, 1, f, phase);
            for (int x = 0; x < 64; ++x) {
                // Rounding to a whole grey level moves a value by at most one half, which sets the
                // tolerance here and for the rows below.
                EXPECT_NEAR(horizontal.at<std::uint8_t>(0, x), 255 * Kor::Testing::FringeValue(x, 64, f, phase), 0.5);
            }
            for (int y = 0; y < 40; ++y) {
                EXPECT_NEAR(vertical.at<std::uint8_t>(y, 0), 255 * Kor::Testing::FringeValue(y, 40, f, phase), 0.5);
            }
        }
    }
}

TEST(Pattern, FrequenciesAreASetAndRecreatingIsCheap) {
    // The doubled 3 and the wrong order must both disappear: {3, 0, 3} is reported as {0, 3}.
    Pattern pattern(16, 4, Pattern::Gray, {3, 0, 3});
    EXPECT_EQ(pattern.Frequencies(), (std::vector<int>{0, 3}));
    pattern.Create(16, 4, Pattern::Gray, {0, 3});
    EXPECT_EQ(pattern.Frequencies(), (std::vector<int>{0, 3}));
    pattern.Create(16, 4, Pattern::Gray, {0, 3, 5});
    EXPECT_EQ(pattern.Frequencies(), (std::vector<int>{0, 3, 5}));
    EXPECT_EQ(Pattern::defaultFrequencies, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Pattern, RefusalsLeaveThePatternAsItWas) {
    // The rows share this one pattern, so a refused Create that had already stored its new width
    // or frequencies would fail the checks after it.
    Pattern pattern(16, 4, Pattern::Gray, {1});
    // Frequency indexes run from 0 to 29, so -1 and 30 lie just outside. Format 4 is one past
    // RGBA, whose value is 3.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { pattern.Create(16, 4, Pattern::Gray, {-1, 2}); },
         "Cannot create structured light pattern.  All frequency indexes must be greater or equal to zero."},
        {[&] { pattern.Create(16, 4, Pattern::Gray, {2, 30}); },
         "Cannot create structured light pattern.  All frequency indexes must be at most 29."},
        {[&] { pattern.Create(0, 4, Pattern::Gray, {0}); },
         "Cannot create structured light pattern.  The width and height must be greater than zero."},
        {[&] { pattern.Create(4, 0, Pattern::Gray, {0}); },
         "Cannot create structured light pattern.  The width and height must be greater than zero."},
        {[&] { pattern.Create(4, 4, Pattern::Gray, {}); },
         "Cannot create structured light pattern.  At least one frequency must be specified."},
        {[&] { pattern.Create(4, 4, static_cast<Pattern::Format>(4), {0}); },
         "Unhandled structured light pattern pixel format."},
    };
    for (const auto& [action, message] : cases) {
        EXPECT_EQ(ThrownMessage(action), message);
        EXPECT_EQ(pattern.Frequencies(), std::vector<int>{1});
        EXPECT_EQ(pattern.Width(), 16);
    }
}

TEST(Pattern, DrawRefusalsTouchNothing) {
    const Pattern pattern(4, 2, Pattern::Gray, {0});
    // A successful draw would need a 4 x 2 single-channel image. This one differs in size and
    // type, so reallocating it before the arguments are checked would show.
    cv::Mat image(1, 1, CV_8UC3, cv::Scalar::all(9));
    std::vector<std::uint8_t> buffer(8, 7);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { pattern.Draw(image, 0, 0, 3); },
         "Cannot draw structured light pattern. The phase index (3) is out of range.  Must be 0, 1 or 2."},
        {[&] { pattern.Draw(image, 0, 2, 0); }, "The structured light pattern was not initialized with frequency 2"},
        {[&] { Pattern().Draw(image, 0, 0, 0); }, "Cannot draw structured light pattern. The pattern was not initialized."},
        {[&] { Pattern().Draw(buffer.data(), 4, 0, 0, 0); },
         "Cannot draw structured light pattern. The pattern was not initialized."},
        {[&] { pattern.Draw(buffer.data(), 3, 0, 0, 0); },
         "Cannot draw structured light pattern.  The row stride (3 bytes) is shorter than one row of pixels (4 bytes)."},
    };
    for (const auto& [action, message] : cases) {
        EXPECT_EQ(ThrownMessage(action), message);
        EXPECT_EQ(image.size(), cv::Size(1, 1));
        EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 7));
    }
}

TEST(Pattern, StrideIsRoundedDownToWholePixels) {
    const Pattern pattern(3, 2, Pattern::RGB, {0});
    std::vector<std::uint8_t> buffer(20, 0xEE);
    // A stride of 10 bytes holds three whole pixels of 3 bytes, so the rows start 9 bytes apart
    // and end at byte 18. With rows 10 bytes apart the second would run over byte 18, which has to
    // keep its 0xEE.
    pattern.Draw(buffer.data(), 10, 0, 0, 0);
    cv::Mat row;
    pattern.Draw(row, 0, 0, 0);
    // Rows 9 bytes apart; nothing after the second row is touched.
    EXPECT_EQ(0, std::memcmp(buffer.data(), row.data, 9));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 9, row.data, 9));
    EXPECT_EQ(buffer[18], 0xEE);
    EXPECT_EQ(buffer[19], 0xEE);
}

} // namespace
