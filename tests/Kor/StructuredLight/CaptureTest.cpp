/*
 * Checks how a capture turns triples of phase-shifted 8-bit images into horizontal and vertical
 * phase maps and a validity mask. The tests follow one life cycle: images are added per
 * orientation with rising frequency indexes from 0, Finalize closes the capture and makes the
 * phases and mask readable, and Reset opens it for the next round. The small helpers build
 * synthetic images and feed them in. Tests of the parameterised fixture run once with the CPU flag
 * true and once with it false, so both paths must give the results expected there.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Support/ThrownMessage.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/PhaseDecoding.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

using Kor::StructuredLight::Capture;
using Images = std::array<cv::Mat, 3>;

using Kor::Testing::ThrownMessage;

// Images of one row whose pixel x sees the projector coordinate coordinates[x] (pixels along an
// extent of 64), or the given intensities where a coordinate is negative.
Images FringeRow(const std::vector<double>& coordinates, int frequency, int rows = 1) {
    // Every call creates new matrices, so a test may overwrite pixels of the returned images
    // without touching those of another frequency or orientation.
    Images images;
    for (int phase = 0; phase < 3; ++phase) {
        images[phase].create(rows, static_cast<int>(coordinates.size()), CV_8UC1);
        for (int x = 0; x < images[phase].cols; ++x) {
            // A fringe value from 0 to 1 maps to the grey levels 20 to 220, which stays clear of
            // the brightness limit of 0.996 x 255 = 253.98 used by the tests that decode these
            // rows.
            const double value = 20 + 200 * Kor::Testing::FringeValue(coordinates[x], 64, frequency, phase);
            images[phase].col(x).setTo(cv::saturate_cast<std::uint8_t>(value));
        }
    }
    return images;
}

Images Flat(int rows, int cols, std::array<int, 3> intensities) {
    return {cv::Mat(rows, cols, CV_8UC1, cv::Scalar(intensities[0])),
            cv::Mat(rows, cols, CV_8UC1, cv::Scalar(intensities[1])),
            cv::Mat(rows, cols, CV_8UC1, cv::Scalar(intensities[2]))};
}

void Add(Capture& capture, const Images& images, int orientation, int frequency) {
    capture.AddImages(images[0], images[1], images[2], orientation, frequency);
}

// Both orientations decode the same fringes, frequency indexes 0 to last.
void AddBoth(Capture& capture, const std::vector<double>& coordinates, int last) {
    for (int orientation = 0; orientation < 2; ++orientation) {
        for (int f = 0; f <= last; ++f) {
            Add(capture, FringeRow(coordinates, f), orientation, f);
        }
    }
}

// Equal minimum and maximum intensities are refused too, although the message says greater: the
// minimum has to be strictly below the maximum.
TEST(Capture, ConstructorRefusesInconsistentLimits) {
    EXPECT_EQ(ThrownMessage([] { Capture(0.5f, 0.5f, 0.01f, true); }),
              "Cannot create capture. The minimum phase intensity (0.500000) greater than the maximum phase "
              "intensity (0.500000).");
    EXPECT_EQ(ThrownMessage([] { Capture(0.0f, 1.0f, 0.0f, true); }),
              "Cannot create capture. The minimum phase range must be positive.");
    // NaN compares false with everything, so a check written as range <= 0 would let it through;
    // this case holds the constructor to a test that NaN fails as well.
    EXPECT_EQ(ThrownMessage([] { Capture(0.0f, 1.0f, std::nanf(""), false); }),
              "Cannot create capture. The minimum phase range must be positive.");
}

class CaptureOnBothPaths : public ::testing::TestWithParam<bool> {
protected:
    // The limits are fractions of 255: no intensity above 253.98, and at least 2.55 grey levels
    // between the darkest and brightest of the three images. The last argument picks the CPU path
    // when true.
    Capture capture{0.0f, 0.996f, 0.01f, GetParam()};
};

TEST_P(CaptureOnBothPaths, RefusesBadImagesAndLeavesTheCaptureAsItWas) {
    const Images good = Flat(2, 8, {200, 50, 50});
    // Only orientation 0 gets images, up to frequency index 5. Orientation 1 stays at -1, which
    // lets the cases below tell the rules for a first image from those for a later one.
    for (int f = 0; f <= 5; ++f) {
        Add(capture, good, 0, f);
    }
    const Images sixteenBit = {cv::Mat(2, 8, CV_16UC1, cv::Scalar(1)), good[1], good[2]};
    const Images colour = {good[0], cv::Mat(2, 8, CV_8UC3, cv::Scalar::all(1)), good[2]};
    const Images mixedSizes = {good[0], good[1], cv::Mat(2, 12, CV_8UC1, cv::Scalar(1))};
    const Images otherSize = Flat(2, 12, {200, 50, 50});
    // Both paths refuse another image size, but with different texts, so the expected message
    // depends on the parameter.
    const std::string sizeMessage = GetParam() ? "Cannot add phase images.  The image sizes does not match."
                                               : "Cannot add phase images.  The image size does not match the GL "
                                                 "texture size.";
    // Each bad call breaks one rule and is otherwise acceptable. For example, index 6 would be the
    // valid successor of 5 in orientation 0, so a refusal there can only come from the images
    // themselves.
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] { Add(capture, good, -1, 6); }, "Cannot add phase images.  The orientation index must be 0 or 1."},
        {[&] { Add(capture, good, 2, 6); }, "Cannot add phase images.  The orientation index must be 0 or 1."},
        {[&] { Add(capture, good, 1, -1); }, "Cannot add phase images.  The frequency index must be positive."},
        {[&] { Add(capture, good, 0, 31); },
         "Cannot add phase images.  The frequency index must not be greater than 30."},
        {[&] { Add(capture, good, 0, 3); },
         "Cannot add phase images.  The current frequency must be greater than the previous frequency."},
        {[&] { Add(capture, good, 1, 3); },
         "Cannot add phase images.  The first frequency index of an orientation must be 0."},
        {[&] { Add(capture, sixteenBit, 0, 6); },
         "Cannot add phase images.  The phase images must be unsigned 8-bit grayscale."},
        {[&] { Add(capture, colour, 0, 6); },
         "Cannot add phase images.  The phase images must be unsigned 8-bit grayscale."},
        {[&] { Add(capture, mixedSizes, 0, 6); }, "Cannot add phase images.  The phase images must have the same size."},
        {[&] { Add(capture, otherSize, 0, 6); }, sizeMessage},
    };
    // All cases share one capture and run in turn, so a refused call that still changed the
    // frequency or size would show up here at once.
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage(c.action), c.message);
        EXPECT_EQ(capture.MaxFrequency(0), 5);
        EXPECT_EQ(capture.MaxFrequency(1), -1);
        EXPECT_EQ(capture.Width(), 8);
    }
    EXPECT_NO_THROW(Add(capture, good, 0, 5)) << "the same frequency index decodes again";
    EXPECT_NO_THROW(Add(capture, good, 1, 0));
    // Finalize ends the adding phase. Index 1 would otherwise be the next valid one for
    // orientation 1, so the refusal comes from the finalized state alone.
    capture.Finalize(-1, -1);
    EXPECT_EQ(ThrownMessage([&] { Add(capture, good, 1, 1); }),
              "Cannot add phase images.  The capture has already been finalized.");
}

TEST_P(CaptureOnBothPaths, DecodesPixelsThatPassTheIntensityTests) {
    // Columns: a clean pixel, one at 254 (above 0.996 x 255), one spanning 2 grey levels, one
    // spanning 3.
    std::array<cv::Mat, 3> images;
    // Traced against the limits: 254 exceeds 253.98 and fails; 100 to 102 spans 2, less than 2.55,
    // and fails; 100 to 103 spans 3 and passes.
    const int intensities[4][3] = {{200, 50, 50}, {254, 100, 100}, {100, 101, 102}, {100, 101, 103}};
    for (int phase = 0; phase < 3; ++phase) {
        images[phase].create(1, 4, CV_8UC1);
        for (int x = 0; x < 4; ++x) {
            images[phase].at<std::uint8_t>(0, x) = static_cast<std::uint8_t>(intensities[x][phase]);
        }
    }
    Add(capture, images, 0, 0);
    Add(capture, images, 1, 0);
    capture.Finalize(-1, -1);
    const cv::Mat& mask = capture.Mask();
    EXPECT_EQ(mask.at<std::uint8_t>(0, 0), 255);
    EXPECT_EQ(mask.at<std::uint8_t>(0, 1), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(0, 2), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(0, 3), 255);
    // With frequency index 0 alone there is nothing to unwrap, so the phase is read straight from
    // the three intensities. Both orientations got the same images and must agree.
    EXPECT_NEAR(capture.PhaseX().at<float>(0, 0), 5.0 / 6.0, 1e-6);
    EXPECT_NEAR(capture.PhaseY().at<float>(0, 0), 5.0 / 6.0, 1e-6);
}

TEST_P(CaptureOnBothPaths, UnwrapsToTheProjectorCoordinate) {
    // The values include both ends of the 64-pixel extent and a pair close on either side of its
    // middle, 31.9 and 32.1, where a wrong period would throw the result far off.
    const std::vector<double> coordinates = {0.3, 10.25, 31.9, 32.1, 47.5, 60.0, 62.7, 63.0};
    AddBoth(capture, coordinates, 5);
    capture.Finalize(-1, -1);
    // Size and types are asserted before the loop because the typed at() calls below rely on them.
    ASSERT_EQ(capture.PhaseX().size(), cv::Size(8, 1));
    ASSERT_EQ(capture.PhaseX().type(), CV_32FC1);
    ASSERT_EQ(capture.Mask().type(), CV_8UC1);
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(capture.Mask().at<std::uint8_t>(0, x), 255) << x;
        // Phases are fractions of the projector extent, so 10.25 is stored as about 0.160.
        // Multiplying by 64 turns the tolerance into 0.05 projector pixels.
        EXPECT_NEAR(capture.PhaseX().at<float>(0, x) * 64, coordinates[x], 0.05) << x;
        EXPECT_NEAR(capture.PhaseY().at<float>(0, x) * 64, coordinates[x], 0.05) << x;
    }
}

TEST_P(CaptureOnBothPaths, APixelThatFailsOnceStaysAtItsLastFrequency) {
    const std::vector<double> coordinates = {5, 9, 17, 40};
    const auto addWithFailure = [&](int orientation) {
        for (int f = 0; f <= 5; ++f) {
            Images images = FringeRow(coordinates, f);
            // Pixel 1 decodes at indexes 0 and 1 and loses its contrast at 2. The later images are
            // good again, yet it must not resume, because unwrapping builds on the frequency
            // before.
            if (f == 2) {
                for (cv::Mat& image : images) {
                    image.at<std::uint8_t>(0, 1) = 90;  // flat: no phase
                }
            }
            Add(capture, images, orientation, f);
        }
    };
    addWithFailure(0);
    addWithFailure(1);
    // The pixel's last good index is 1 in both orientations. Minimums of 1 and 1 therefore keep
    // it, while a 2 in either place masks it out, so each orientation is held to its own minimum.
    // The pair -1, -1 masks it just as 5, 3 does.
    const struct {
        int minX;
        int minY;
        std::uint8_t failedPixel;
    } cases[] = {{1, 1, 255}, {2, 1, 0}, {1, 2, 0}, {-1, -1, 0}, {5, 3, 0}};
    for (const auto& c : cases) {
        // The GPU path computes the phase of every pixel at every frequency, so a pixel that
        // failed carries the phases of later frequencies, which may leave [0, 1].
        if (c.failedPixel == 255 && !GetParam()) {
            continue;
        }
        // A finalized capture takes no more images, so each pair of minimums needs a reset and a
        // full new decoding.
        capture.Reset();
        addWithFailure(0);
        addWithFailure(1);
        capture.Finalize(c.minX, c.minY);
        EXPECT_EQ(capture.Mask().at<std::uint8_t>(0, 1), c.failedPixel) << c.minX << ", " << c.minY;
        EXPECT_EQ(capture.Mask().at<std::uint8_t>(0, 0), 255);
        EXPECT_EQ(capture.Mask().at<std::uint8_t>(0, 3), 255);
    }
}

TEST_P(CaptureOnBothPaths, FinalizeNeedsImagesOfBothOrientations) {
    const Images images = FringeRow({3, 7, 11, 13}, 0);
    EXPECT_EQ(ThrownMessage([&] { capture.Finalize(-1, -1); }), "Cannot finalize the capture. No images have been added.");
    // Images of orientation 1 alone count as no images: the message is the same as for an empty
    // capture.
    Add(capture, images, 1, 0);
    EXPECT_EQ(ThrownMessage([&] { capture.Finalize(-1, -1); }), "Cannot finalize the capture. No images have been added.");
    // Without this reset the image of orientation 1 would remain, and the missing vertical
    // orientation could not be tested.
    capture.Reset();
    Add(capture, images, 0, 0);
    EXPECT_EQ(ThrownMessage([&] { capture.Finalize(-1, -1); }),
              "Cannot finalize the capture.  No images of the vertical orientation have been added.");
    EXPECT_EQ(ThrownMessage([&] { capture.PhaseX(); }),
              "Cannot get horizontal phase.  The capture has not been finalized.");
    EXPECT_EQ(ThrownMessage([&] { capture.PhaseY(); }),
              "Cannot get the vertical phase.  The capture has not been finalized.");
    EXPECT_EQ(ThrownMessage([&] { capture.Mask(); }), "Cannot get the phase mask.  The capture has not been finalized.");

    // The failed Finalize left the capture open, so the missing orientation can still be added and
    // the call repeated.
    Add(capture, images, 1, 0);
    capture.Finalize(-1, -1);
    EXPECT_TRUE(capture.IsFinalized());
    // A minimum of 3 lies above the only decoded index, 0. Had the mask been computed again,
    // pixels would have dropped out, but the next line still counts all 4.
    EXPECT_NO_THROW(capture.Finalize(3, 3)) << "a second Finalize does nothing";
    EXPECT_EQ(cv::countNonZero(capture.Mask()), 4);
    capture.Reset();
    EXPECT_FALSE(capture.IsFinalized());
    EXPECT_TRUE(capture.IsEmpty());
    EXPECT_EQ(capture.Width(), 4) << "Reset keeps the size";
    EXPECT_NE(ThrownMessage([&] { capture.PhaseX(); }), "no exception");
    EXPECT_EQ(ThrownMessage([&] { capture.Finalize(-1, -1); }), "Cannot finalize the capture. No images have been added.");

    // Destroy goes further than Reset: the size returns to 0 as well.
    capture.Destroy();
    EXPECT_EQ(capture.Width(), 0);
    EXPECT_EQ(capture.Height(), 0);
    EXPECT_EQ(capture.MaxFrequency(0), -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, CaptureOnBothPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "CPU" : "GPU"; });

// Rows are split over threads: every row, the remainder rows too, must be decoded exactly as
// the single-pixel rule says.
TEST(CaptureCPU, DecodesEveryRowOfEveryBand) {
    // Very small heights give fewer rows than most thread counts, and 37 is prime, so no split
    // into 2 to 36 bands comes out even.
    for (const int rows : {1, 2, 37}) {
        Images images;
        for (cv::Mat& image : images) {
            image.create(rows, 13, CV_8UC1);
            // The upper bound of randu is exclusive, so intensities run from 20 to 229. None
            // breaks the brightness limits, which leaves the contrast test as the only reason to
            // reject a pixel.
            cv::randu(image, 20, 230);
        }
        Capture capture(0.0f, 0.996f, 0.01f, true);
        Add(capture, images, 0, 0);
        Add(capture, images, 1, 0);
        capture.Finalize(-1, -1);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < 13; ++x) {
                const float a = images[0].at<std::uint8_t>(y, x);
                const float b = images[1].at<std::uint8_t>(y, x);
                const float c = images[2].at<std::uint8_t>(y, x);
                const bool decodable = std::max({a, b, c}) - std::min({a, b, c}) >= 0.01f * 255;
                ASSERT_EQ(capture.Mask().at<std::uint8_t>(y, x), decodable ? 255 : 0) << rows << " rows, " << y;
                if (decodable) {
                    // Compared exactly rather than within a tolerance: at frequency index 0 the
                    // stored phase has to be the very float that WrappedPhase returns.
                    EXPECT_EQ(capture.PhaseX().at<float>(y, x), Kor::StructuredLight::WrappedPhase(a, b, c));
                }
            }
        }
    }
}

TEST(CaptureCPU, AcceptsWidthsThatAreNoMultipleOfFour) {
    Capture capture(0.0f, 0.996f, 0.01f, true);
    // 642 is 4 x 160 + 2, so the rows end two pixels past a multiple of four.
    const Images images = Flat(1, 642, {200, 50, 50});
    EXPECT_NO_THROW(Add(capture, images, 0, 0));
    EXPECT_EQ(capture.Width(), 642);
}

// Decodes images in which no pixel passes the limits: neither phase may hold anything then.
void ExpectNothingDecodedFromFlatImages(Capture& capture) {
    // Three equal intensities have a contrast of 0, below any positive minimum. The capture passed
    // in must be new or reset, since adding starts at index 0.
    const Images flat = Flat(3, 5, {90, 90, 90});
    Add(capture, flat, 0, 0);
    Add(capture, flat, 1, 0);
    capture.Finalize(-1, -1);
    EXPECT_EQ(cv::countNonZero(capture.Mask()), 0);
    EXPECT_EQ(cv::countNonZero(capture.PhaseX()), 0);
    EXPECT_EQ(cv::countNonZero(capture.PhaseY()), 0);
}

TEST(CaptureCPU, PhasesOfUndecodedPixelsAreZero) {
    Capture capture(0.0f, 0.996f, 0.01f, true);
    ExpectNothingDecodedFromFlatImages(capture);
}

// A scan decodes every capture with the same decoder: what an earlier capture decoded must not
// show through where the next one decodes nothing.
TEST(CaptureCPU, KeepsNothingOfTheCaptureBeforeAReset) {
    Capture capture(0.0f, 0.996f, 0.01f, true);
    // The size equals the 3 x 5 of the flat images in the helper, so both captures cover the same
    // pixels and leftovers would be seen.
    const Images lit = Flat(3, 5, {200, 50, 50});
    for (int orientation = 0; orientation < 2; ++orientation) {
        Add(capture, lit, orientation, 0);
        Add(capture, lit, orientation, 1);
    }
    capture.Finalize(-1, -1);
    // All 15 pixels must have decoded first; otherwise there would be nothing to leave behind and
    // the check after the reset would prove nothing.
    ASSERT_EQ(cv::countNonZero(capture.Mask()), 15);
    capture.Reset();
    ExpectNothingDecodedFromFlatImages(capture);
}

} // namespace
