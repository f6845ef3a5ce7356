/*
 * Checks the colour bars and the legend pixel by pixel, on images in memory and through files. The
 * bar tests compare pixels with colours worked out from the scale, and the legend tests redraw the
 * expected text and compare it with the legend at fixed positions. The file form reads results and
 * a background image, draws the legend and writes a new image. Failure cases check that a refused
 * call leaves the image, or the file already at the output path, as it was.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Measure/HeatMap/Draw.h"
#include "Kor/Measure/HeatMap/Results.h"
#include "Support/ChildProcess.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::Measure::HeatMap {
namespace {

using Testing::ThrownMessage;
namespace fs = std::filesystem;

// OpenCV keeps the channels in the order blue, green, red, so 255 in the first place is blue.
const cv::Vec3b blue(255, 0, 0), cyan(255, 255, 0), green(0, 255, 0), yellow(0, 255, 255);

TEST(ColorBars, FillTheImageWithTheScale) {
    struct Case {
        std::string name;
        bool vertical;
        cv::Size size;
        // The colour of each row from the top (vertical) or each column from the left.
        std::vector<cv::Vec3b> colours;
    };
    // Pixel i of n, counted from the bottom or the left, shows the scale at i / n. Four pixels
    // show 0, 1/4, 1/2 and 3/4, so red, at 1, is not reached, and a single pixel is blue.
    const std::vector<Case> cases = {
        {"vertical, 4 rows", true, {3, 4}, {yellow, green, cyan, blue}},
        {"horizontal, 2 columns", false, {2, 3}, {blue, green}},
        {"horizontal, 4 columns", false, {4, 1}, {blue, cyan, green, yellow}},
        {"vertical, one pixel", true, {1, 1}, {blue}},
        {"horizontal, one pixel", false, {1, 1}, {blue}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bar fills a region of a larger image, which keeps its other pixels.
        cv::Mat image(c.size.height + 2, c.size.width + 2, CV_8UC3, cv::Scalar(7, 7, 7));
        // The region shares its pixels with the larger image, so a stray write lands in the
        // one-pixel border of sevens and is seen below.
        cv::Mat region = image(cv::Rect(1, 1, c.size.width, c.size.height));
        if (c.vertical) {
            DrawVerticalColorBar(region);
        } else {
            DrawHorizontalColorBar(region);
        }
        for (int r = 0; r < image.rows; ++r) {
            for (int col = 0; col < image.cols; ++col) {
                const bool inside = r >= 1 && r <= c.size.height && col >= 1 && col <= c.size.width;
                const cv::Vec3b expected =
                    !inside ? cv::Vec3b(7, 7, 7) : c.colours[static_cast<std::size_t>(c.vertical ? r - 1 : col - 1)];
                ASSERT_EQ(image.at<cv::Vec3b>(r, col), expected) << "row " << r << ", column " << col;
            }
        }
    }
}

TEST(ColorBars, LongBarsRunFromBlueToAlmostRed) {
    cv::Mat bar(1, 1000, CV_8UC3);
    DrawHorizontalColorBar(bar);
    EXPECT_EQ(bar.at<cv::Vec3b>(0, 0), blue);
    EXPECT_EQ(bar.at<cv::Vec3b>(0, 500), green);
    // At 999/1000 of the scale the green channel is 4 * 0.001 * 255 = 1.02, stored as 1.
    EXPECT_EQ(bar.at<cv::Vec3b>(0, 999), cv::Vec3b(0, 1, 255));
}

TEST(ColorBars, OnlyImagesOf8BitPixelsWith3ChannelsAreDrawn) {
    for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3}) {
        SCOPED_TRACE(type);
        cv::Mat image(4, 4, type, cv::Scalar::all(9));
        const cv::Mat before = image.clone();
        const std::string message = "Cannot draw a colour bar.  The image must have 8-bit pixels of 3 channels.";
        EXPECT_EQ(ThrownMessage([&] { DrawVerticalColorBar(image); }), message);
        EXPECT_EQ(ThrownMessage([&] { DrawHorizontalColorBar(image); }), message);
        EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
        // Large enough for the legend's box.
        cv::Mat legend(300, 420, type, cv::Scalar::all(9));
        const cv::Mat legendBefore = legend.clone();
        EXPECT_EQ(ThrownMessage([&] { DrawLegend(legend, {}, {}, "%.1f"); }), message);
        EXPECT_EQ(cv::norm(legend, legendBefore, cv::NORM_INF), 0);
    }
    // An image without rows has the right type and nothing to fill, so both calls must return
    // without throwing.
    cv::Mat noRows(0, 5, CV_8UC3);
    DrawVerticalColorBar(noRows);
    DrawHorizontalColorBar(noRows);
}

// Whether the legend at (20, 20) shows the text with its bottom-left corner at the point of the
// legend box, judged by drawing it anew onto the box's grey in a window around it.
bool ShowsText(const cv::Mat& image, const std::string& text, cv::Point origin) {
    // The window reaches 14 pixels above the text's baseline and 6 below it. A maximum norm of 0
    // means equal pixels throughout, so stray marks fail the comparison as well as wrong digits.
    const cv::Rect window(20 + origin.x, 20 + origin.y - 14, 70, 20);
    cv::Mat expected(window.size(), CV_8UC3, cv::Scalar(40, 40, 40));
    cv::putText(expected, text, {0, 14}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    return cv::norm(image(window), expected, cv::NORM_INF) == 0;
}

// Tick texts from the bottom of the bar to its top.
void ExpectTicks(const cv::Mat& legend, const std::vector<std::string>& texts) {
    // The ticks lie 47 pixels apart and y grows downwards, so tick k marks the value k quarters of
    // the way from minimum to maximum. The caller must pass five texts.
    const int y[] = {214, 167, 120, 73, 26};
    for (int k = 0; k < 5; ++k) {
        EXPECT_TRUE(ShowsText(legend, texts[k], {86, y[k] + 4})) << "tick " << k << ": " << texts[k];
        EXPECT_EQ(legend.at<cv::Vec3b>(20 + y[k], 20 + 70), cv::Vec3b(255, 255, 255)) << "tick mark " << k;
    }
}

TEST(Legend, ShowsTheStatisticsAndTicksAcrossTheRange) {
    cv::Mat image(300, 420, CV_8UC3, cv::Scalar(0, 0, 0));
    Statistics statistics;
    statistics.min = 0.25f;
    statistics.max = 2.0f;
    statistics.median = 1.0f;
    statistics.mean = 1.125f;
    statistics.stddev = 0.5f;
    DrawLegend(image, statistics, {0.0f, 2.0f}, "%.1f");

    ExpectTicks(image, {"0.0", "0.5", "1.0", "1.5", "2.0"});
    EXPECT_FALSE(ShowsText(image, "0.1", {86, 218})) << "the comparison tells texts apart";
    // In row order: minimum, maximum, median, mean and standard deviation. 0.25 prints as 0.2
    // because it lies exactly half-way and rounds to the even digit.
    const std::vector<std::string> values = {"0.2", "2.0", "1.0", "1.1", "0.5"};
    for (int row = 0; row < 5; ++row) {
        EXPECT_TRUE(ShowsText(image, values[row], {280, 85 + 25 * row})) << values[row];
    }
    // The bar between the ticks: red at its top row, blue at its bottom row.
    EXPECT_EQ(image.at<cv::Vec3b>(20 + 26, 20 + 30), cv::Vec3b(0, 5, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(20 + 26 + 187, 20 + 30), blue);
    // Outside the box nothing changes.
    EXPECT_EQ(cv::countNonZero(image(cv::Rect(0, 0, 420, 20)).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(image(cv::Rect(380, 0, 40, 300)).reshape(1)), 0);
}

TEST(Legend, RefusesFormatsThatDoNotTakeOneNumberAndImagesTooSmall) {
    cv::Mat image(300, 420, CV_8UC3, cv::Scalar(0, 0, 0));
    // These formats would consume something other than one double: %d and %s expect other types,
    // %*.1f takes its width as an extra argument and %.1Lf expects a long double.
    for (const std::string format : {"%s", "%d", "%.1f %.1f", "no number", "%*.1f", "%n", "%.1Lf"}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(ThrownMessage([&] { DrawLegend(image, {}, {}, format); }),
                  "Cannot draw the legend.  The number format \"" + format +
                      "\" must take exactly one floating-point number.");
    }
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
    // %% prints a percent sign and consumes no argument, so this format still takes one number and
    // must be accepted.
    DrawLegend(image, {}, {}, "%6.2e mm, 100%%");

    // An image too small for the box must fail before a pixel changes.
    cv::Mat small(259, 380, CV_8UC3, cv::Scalar(0, 0, 0));
    EXPECT_THROW(DrawLegend(small, {}, {}, "%.1f"), cv::Exception);
    EXPECT_EQ(cv::countNonZero(small.reshape(1)), 0);
}

TEST(Legend, TheFileFormShowsTheResultsInThousands) {
    Testing::TemporaryDirectory directory;
    Results results;
    results.statistics.max = 0.0125f;
    // The file form multiplies by 1000, so this range becomes 2 to 10 with ticks 2 apart, and the
    // maximum shows as 12.5.
    results.colorRange = {0.002f, 0.010f};
    results.Write(directory / "results.xml");
    cv::Mat background(300, 500, CV_8UC3);
    DrawHorizontalColorBar(background);
    ASSERT_TRUE(cv::imwrite(directory / "scan.png", background));

    // Kept for a person to look at.
    const fs::path artefacts = fs::path(KOR_TEST_PROGRAM_DIR) / "artefacts";
    fs::create_directories(artefacts);
    const std::string output = (artefacts / "heat-map-legend.png").string();
    DrawLegend(directory / "results.xml", directory / "scan.png", output);

    const cv::Mat legend = cv::imread(output, cv::IMREAD_COLOR);
    ASSERT_EQ(legend.size(), background.size());
    ExpectTicks(legend, {"2.0", "4.0", "6.0", "8.0", "10.0"});
    EXPECT_TRUE(ShowsText(legend, "12.5", {280, 110}));
    EXPECT_EQ(legend.at<cv::Vec3b>(299, 499), background.at<cv::Vec3b>(299, 499));

    // Without a results file the legend shows zeros on the range 0 to 1000.
    DrawLegend(directory / "none.xml", directory / "scan.png", directory / "default.png");
    ExpectTicks(cv::imread(directory / "default.png"), {"0.0", "250.0", "500.0", "750.0", "1000.0"});
}

TEST(Legend, TheFileFormFailsWhenItCannotReadOrWrite) {
    Testing::TemporaryDirectory directory;
    ASSERT_TRUE(cv::imwrite(directory / "scan.png", cv::Mat(300, 400, CV_8UC3, cv::Scalar(1, 2, 3))));
    const std::string kept = directory / "kept.png";
    // Later failures aim at this file, so its contents show whether a failed write destroyed the
    // old image.
    Testing::WriteFileBytes(kept, "old");

    const std::string missing = directory / "no/such/legend.png";
    std::string message = ThrownMessage([&] { DrawLegend(directory / "none.xml", directory / "scan.png", missing); });
    // rfind from position 0 tests for a prefix; the reason that follows the path is not compared.
    EXPECT_EQ(message.rfind("Cannot write to " + missing, 0), 0u) << message;

    const std::string unknown = directory / "legend.unknown";
    message = ThrownMessage([&] { DrawLegend(directory / "none.xml", directory / "scan.png", unknown); });
    EXPECT_EQ(message, "Cannot write to " + unknown + ": no image format has the extension \".unknown\".");
    EXPECT_FALSE(fs::exists(unknown));

    // An image that cannot be read is empty, too small for the legend's box.
    EXPECT_THROW(DrawLegend(directory / "none.xml", directory / "absent.png", kept), cv::Exception);
    EXPECT_EQ(Testing::ReadFileBytes(kept), "old");

    // A disk that fills up half-way.
    EXPECT_EQ(Testing::RunInChild([&] {
                  // A PNG is longer than 16 bytes, so the write cannot finish. The limit is set in
                  // a child process to keep it away from later writes here.
                  Testing::LimitFileSize(16);
                  message = ThrownMessage([&] { DrawLegend(directory / "none.xml", directory / "scan.png", kept); });
                  EXPECT_EQ(message.rfind("Cannot write to " + kept, 0), 0u) << message;
              }),
              0);
    EXPECT_EQ(Testing::ReadFileBytes(kept), "old");
}

} // namespace
} // namespace Kor::Measure::HeatMap
