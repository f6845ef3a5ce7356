/*
 * Checks the sharpness measure against a second computation from the Laplacian pyramid and against
 * properties it must have. The measure is the mean standard deviation of the pyramid's bands,
 * divided by the mean grey level and scaled by 255. Noise images of chosen sizes pin how many
 * bands are used, flat images pin the zero, and photos show that colour counts as grey and that
 * blur lowers the value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ImageFixtures.h"
#include "Kor/ImageProcessing/ImageProcessing.h"

namespace {

using Kor::ImageProcessing::LaplacePyramid;
using Kor::ImageProcessing::Sharpness;

// The sharpness of a grey image over a chosen number of bands, from the pyramid itself.
double SharpnessOverBands(const cv::Mat& grey, int bands) {
    cv::Mat signedGrey;
    // Band values can be negative, so they need a signed type. The conversion also gives the
    // pyramid a buffer of its own to overwrite, leaving grey alone.
    grey.convertTo(signedGrey, CV_16S);
    // The last level is the blurred remainder and not a band, hence one level more than the bands
    // summed below.
    const std::vector<cv::Mat> pyramid = LaplacePyramid(signedGrey, static_cast<std::size_t>(bands) + 1);
    double contrast = 0;
    for (int k = 0; k < bands; ++k) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(pyramid[static_cast<std::size_t>(k)], mean, deviation);
        contrast += deviation[0];
    }
    return 255 * contrast / (bands * cv::mean(grey)[0]);
}

// The number of bands grows by one per octave of the shorter side, rounded, from 1 to 4.
TEST(Sharpness, UsesOneBandPerOctaveOfTheShorterSide) {
    struct Case {
        int rows;
        int cols;
        int bands;
    };
    // The sizes sit on both sides of each change: the cases fit 1 + round(log2(shorter side /
    // 128)), kept within 1 to 4. For 181 the logarithm is just below 0.5 and gives 1 band, for 182
    // just above and gives 2.
    const std::vector<Case> cases = {
        {3, 5, 1},      {181, 400, 1}, {400, 182, 2}, {362, 362, 2},   {363, 900, 3},
        {720, 1280, 3}, {724, 724, 3}, {725, 725, 4}, {2000, 3000, 4},
    };
    for (const Case& c : cases) {
        const cv::Mat image = Kor::Testing::Noise(c.rows, c.cols, CV_8UC1, static_cast<unsigned>(c.rows + c.cols));
        const double sharpness = Sharpness(image);
        EXPECT_DOUBLE_EQ(sharpness, SharpnessOverBands(image, c.bands)) << c.rows << " x " << c.cols;
        for (int other : {c.bands - 1, c.bands + 1}) {
            // Zero bands would divide by zero, and a small image has no room for more: for 3 x 5
            // two bands are skipped, as 4 is not below 3.
            if (other >= 1 && (1 << other) < std::min(c.rows, c.cols)) {
                EXPECT_NE(sharpness, SharpnessOverBands(image, other)) << c.rows << " x " << c.cols;
            }
        }
    }
}

TEST(Sharpness, IsZeroWithoutContrastAndLeavesTheImageAlone) {
    // Level 0 also has a mean of 0, so the result must be 0 there and not the undefined 0 / 0.
    for (int level : {0, 1, 128, 255}) {
        for (int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
            EXPECT_EQ(Sharpness(cv::Mat(90, 120, type, cv::Scalar::all(level))), 0.0) << "level " << level;
        }
    }
    const cv::Mat image = Kor::Testing::Noise(64, 64, CV_8UC1, 5);
    const cv::Mat before = image.clone();
    Sharpness(image);
    EXPECT_TRUE(Kor::Testing::Identical(image, before));
}

TEST(Sharpness, RatesColourByItsGreyImage) {
    const cv::Mat photo = Kor::Testing::ExamplePhoto("aloeL.jpg");
    cv::Mat grey, withAlpha;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(photo, withAlpha, cv::COLOR_BGR2BGRA);
    EXPECT_DOUBLE_EQ(Sharpness(photo), Sharpness(grey));
    EXPECT_DOUBLE_EQ(Sharpness(withAlpha), Sharpness(grey));
}

// Real photos, colour and grey, rate lower with every growth of the blur.
TEST(Sharpness, FallsStrictlyAsPhotosBlur) {
    for (const std::string name : {"aloeL.jpg", "left01.jpg"}) {
        const cv::Mat photo = Kor::Testing::ExamplePhoto(name);
        double previous = Sharpness(photo);
        for (double sigma : {0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0}) {
            cv::Mat blurred;
            // Each blur starts from the photo itself, so the sigmas do not add up from round to
            // round.
            cv::GaussianBlur(photo, blurred, cv::Size(), sigma);
            const double sharpness = Sharpness(blurred);
            EXPECT_LT(sharpness, previous) << name << ", sigma " << sigma;
            previous = sharpness;
        }
        EXPECT_GT(previous, 0) << name;
    }
}

} // namespace
