/*
 * Checks the smoothing of phase images under a validity mask. Ramp supplies planes, which the
 * filter must reproduce, and the tests add noise, a jump or invalid pixels and measure the result
 * with LargestDifference. Comparisons stay clear of the image border, where mirroring bends the
 * plane. The last test covers the ends of the radius range: 0, which copies, and values too large
 * to accept.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/StructuredLight/PhaseFilter.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::StructuredLight::PhaseFilter;
using Kor::StructuredLight::PhaseFilterParameters;

// Copying this struct copies only the cv::Mat headers, and the pixels stay shared. Tests therefore
// clone an image before changing it when they still need the original.
struct Phases {
    cv::Mat x;
    cv::Mat y;
    cv::Mat mask;
};

// A plane in each phase image, every pixel valid.
Phases Ramp(int rows = 30, int columns = 40) {
    Phases phases{cv::Mat(rows, columns, CV_32F), cv::Mat(rows, columns, CV_32F),
                  cv::Mat(rows, columns, CV_8U, cv::Scalar(255))};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            phases.x.at<float>(r, c) = static_cast<float>(0.1 + 0.01 * c + 0.002 * r);
            phases.y.at<float>(r, c) = static_cast<float>(0.3 - 0.001 * c + 0.015 * r);
        }
    }
    return phases;
}

// Without a mask the whole image is compared, since minMaxLoc takes an empty mask as no mask.
double LargestDifference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = cv::Mat()) {
    double largest = 0;
    cv::minMaxLoc(cv::abs(a - b), nullptr, &largest, nullptr, nullptr, mask);
    return largest;
}

PhaseFilterParameters Filter(int radius, double deviation) { return {radius, deviation}; }

// Mirrored pixels beyond the image border break the plane, so only pixels at least a radius
// inside are compared.
cv::Rect Inner(const cv::Mat& image, int radius) {
    // For the 40 x 30 ramp and radius 5 this leaves 30 x 20 pixels.
    return {radius, radius, image.cols - 2 * radius, image.rows - 2 * radius};
}

// The slopes differ between x and y and between rows and columns, so swapped images or axes would
// show as well as a poor fit.
TEST(PhaseFilter, KeepsAPlaneForEveryRadiusAndWeight) {
    const Phases ramp = Ramp();
    for (int radius : {1, 2, 5}) {
        for (double deviation : {0.0, 1.5}) {
            cv::Mat x, y;
            PhaseFilter(x, y, ramp.x, ramp.y, ramp.mask, Filter(radius, deviation));
            const cv::Rect inner = Inner(x, radius);
            EXPECT_LT(LargestDifference(x(inner), ramp.x(inner)), 1e-6) << radius << ", " << deviation;
            EXPECT_LT(LargestDifference(y(inner), ramp.y(inner)), 1e-6) << radius << ", " << deviation;
        }
    }
}

TEST(PhaseFilter, SmoothsNoiseOnAPlane) {
    const Phases ramp = Ramp();
    // The clone keeps ramp.x clean as the reference, because adding the noise works in place.
    cv::Mat noisyX = ramp.x.clone(), noise(ramp.x.size(), CV_32F);
    // The fixed seed gives the same noise on every run, so the factor of one half below cannot
    // fail by chance.
    cv::RNG(3).fill(noise, cv::RNG::NORMAL, 0, 0.002);
    noisyX += noise;
    cv::Mat x, y;
    PhaseFilter(x, y, noisyX, ramp.y, ramp.mask, Filter(3, 0));
    const cv::Rect inner(5, 5, 30, 20);
    EXPECT_LT(cv::norm(x(inner) - ramp.x(inner)), 0.5 * cv::norm(noisyX(inner) - ramp.x(inner)));
}

// A column of invalid pixels separates two planes. The window of every pixel stops at the gap,
// so pixels left of it see only the left plane and keep it exactly; without the stop the jump
// beyond the gap would pull them up.
TEST(PhaseFilter, StopsItsWindowAtInvalidPixels) {
    Phases phases = Ramp();
    phases.mask.col(20).setTo(0);
    // Columns 21 to 39 are raised by 0.3 in a copy, so phases.x still holds the unbroken plane
    // that the left side is compared with.
    cv::Mat jumped = phases.x.clone();
    jumped.colRange(21, 40) += 0.3;
    cv::Mat x, y;
    PhaseFilter(x, y, jumped, phases.y, phases.mask, Filter(4, 0));
    // These are columns 4 to 19 and 21 to 35, both in rows 4 to 25, one radius inside the border.
    // At radius 4 the window of column 19 would reach column 23, well into the raised part.
    const cv::Rect left(4, 4, 16, 22), right(21, 4, 15, 22);
    EXPECT_LT(LargestDifference(x(left), phases.x(left)), 1e-6);
    EXPECT_LT(LargestDifference(x(right), jumped(right)), 1e-6);
    // Masked pixels keep their input.
    EXPECT_EQ(LargestDifference(x.col(20), jumped.col(20)), 0);
}

TEST(PhaseFilter, APixelWithoutValidNeighboursKeepsItsPhases) {
    Phases phases = Ramp(5, 5);
    phases.mask.setTo(0);
    phases.mask.at<std::uint8_t>(2, 2) = 255;
    // The ramp has 0.124 here, so any weight given to the invalid neighbours would pull the result
    // away from 0.77.
    phases.x.at<float>(2, 2) = 0.77f;
    cv::Mat x, y;
    PhaseFilter(x, y, phases.x, phases.y, phases.mask, Filter(1, 0));
    EXPECT_EQ(x.at<float>(2, 2), 0.77f);
}

TEST(PhaseFilter, RadiusZeroCopiesSilentlyAndHugeRadiiAreRefused) {
    const Phases ramp = Ramp();
    cv::Mat noisy = ramp.x.clone();
    // A single spike is what smoothing would change most, so an exact match proves that radius 0
    // does none, even with a deviation of 2.
    noisy.at<float>(10, 10) += 0.5f;
    Kor::Testing::LogCapture log;
    cv::Mat x, y;
    PhaseFilter(x, y, noisy, ramp.y, ramp.mask, Filter(0, 2));
    EXPECT_EQ(LargestDifference(x, noisy), 0);
    EXPECT_NE(x.data, noisy.data) << "the output must be a copy";
    EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Phase filter"));

    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { PhaseFilter(x, y, noisy, ramp.y, ramp.mask, Filter(10000000, 1)); }),
              "Phase filter kernel radius 10000000 is unsupported.");
    // Radius 32 is larger than the 30 rows of the image and is accepted all the same: the limit is
    // on the radius itself, not on its relation to the image.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { PhaseFilter(x, y, noisy, ramp.y, ramp.mask, Filter(32, 1)); }),
              "no exception");
}

} // namespace
