/*
 * Checks that depth jumps are found in a pair of phase images and that smooth surfaces give no
 * edges. SteppedPhases makes the input, a ramp in each direction with an optional jump in phaseX,
 * and Inner cuts off the border before marked pixels are counted. The remaining tests cover work
 * at reduced width and a table of kernel settings, where ThrownMessage turns the outcome of a call
 * into a text to compare.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/StructuredLight/PhaseEdges.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::StructuredLight::DetectPhaseEdges;
using Kor::StructuredLight::PhaseEdgeDetectionParameters;
using Kor::Testing::ThrownMessage;

// Phases of a tilted plane seen by a 120-pixel-wide camera with a 45 degree view through a 40
// degree projector, with a depth jump (a phase step) at column 60.
void SteppedPhases(cv::Mat& phaseX, cv::Mat& phaseY, double step) {
    // phaseX runs from 0.1 to 1.052 before the step and phaseY from 0.2 to 0.753. Only phaseX gets
    // the step, so an edge has to be found from one image alone.
    phaseX.create(80, 120, CV_32F);
    phaseY.create(80, 120, CV_32F);
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 120; ++x) {
            // A step of 0.1 is as much as 12.5 columns of the ramp, so it stands well clear of the
            // slope of 0.008 per column.
            phaseX.at<float>(y, x) = static_cast<float>(0.1 + x * 0.008 + (x >= 60 ? step : 0.0));
            phaseY.at<float>(y, x) = static_cast<float>(0.2 + y * 0.007);
        }
    }
}

// Mirroring a ramp at the image border bends it, so the border itself may hold edges.
cv::Mat Inner(const cv::Mat& edges) { return edges(cv::Rect(6, 6, edges.cols - 12, edges.rows - 12)); }

TEST(DetectPhaseEdges, MarksTheStepAndNothingFarFromIt) {
    cv::Mat phaseX, phaseY;
    SteppedPhases(phaseX, phaseY, 0.1);
    for (int radius = 1; radius <= 5; ++radius) {
        PhaseEdgeDetectionParameters parameters;
        parameters.laplacianKernelRadius = radius;
        const cv::Mat edges = DetectPhaseEdges(phaseX, phaseY, 45, 40, parameters);
        ASSERT_EQ(edges.type(), CV_8UC1);
        ASSERT_EQ(edges.size(), phaseX.size());
        // The jump lies between columns 59 and 60 and either side may carry the mark. The OR is
        // 255 as soon as one of them does.
        EXPECT_EQ(edges.at<std::uint8_t>(40, 59) | edges.at<std::uint8_t>(40, 60), 255) << "radius " << radius;
        // Inner shifts columns by 6, so this range is image columns 6 to 49 and the next one 70 to
        // 113. Marks are tolerated only in the 20 columns around the step, which leaves room for
        // the widest kernel.
        EXPECT_EQ(cv::countNonZero(Inner(edges).colRange(0, 44)), 0) << "radius " << radius;
        EXPECT_EQ(cv::countNonZero(Inner(edges).colRange(64, 108)), 0) << "radius " << radius;
    }
}

TEST(DetectPhaseEdges, LinearAndConstantPhasesHaveNoEdges) {
    cv::Mat phaseX, phaseY;
    SteppedPhases(phaseX, phaseY, 0.0);
    // Threshold 0 is the sharp case: a constant image has no response at all, and a response of
    // zero must not count as above the threshold.
    for (double threshold : {0.0, 1.0, 100.0}) {
        PhaseEdgeDetectionParameters parameters;
        parameters.threshold = threshold;
        const cv::Mat constant(80, 120, CV_32F, cv::Scalar(0.5));
        EXPECT_EQ(cv::countNonZero(DetectPhaseEdges(constant, constant, 45, 40, parameters)), 0) << threshold;
    }
    // A ramp has a slope but no curvature, so it must stay free of edges away from the mirrored
    // border.
    EXPECT_EQ(cv::countNonZero(Inner(DetectPhaseEdges(phaseX, phaseY, 45, 40, {}))), 0);
}

// Working on a reduced image still gives an edge image of full size, and a limit equal to the
// width means no reduction at all.
TEST(DetectPhaseEdges, ReducesWideImagesOnlyBeyondTheLimit) {
    cv::Mat phaseX, phaseY;
    SteppedPhases(phaseX, phaseY, 0.1);
    PhaseEdgeDetectionParameters full;
    PhaseEdgeDetectionParameters sameWidth;
    sameWidth.maximumWidthForProcessing = 120;
    EXPECT_EQ(cv::countNonZero(DetectPhaseEdges(phaseX, phaseY, 45, 40, full) !=
                               DetectPhaseEdges(phaseX, phaseY, 45, 40, sameWidth)),
              0);
    PhaseEdgeDetectionParameters reduced;
    // Half the width makes a pixel of the working image cover two of the input, so the position of
    // the step is less exact. The checks below accept a mark anywhere in columns 55 to 64 and
    // demand none in columns 6 to 44.
    reduced.maximumWidthForProcessing = 60;
    const cv::Mat edges = DetectPhaseEdges(phaseX, phaseY, 45, 40, reduced);
    EXPECT_EQ(edges.size(), phaseX.size());
    EXPECT_GT(cv::countNonZero(edges.colRange(55, 65)), 0);
    EXPECT_EQ(cv::countNonZero(Inner(edges).colRange(0, 39)), 0);
}

// One row of settings with the message it must give. The text "no exception" is what ThrownMessage
// returns when the call succeeds, so accepted and refused rows share one test.
struct SettingCase {
    const char* name;
    int laplacianRadius;
    int blurRadius;
    double blurDeviation;
    const char* message;
};

// GoogleTest calls this to show the parameter of a failing test, which it would otherwise print as
// raw bytes.
void PrintTo(const SettingCase& c, std::ostream* stream) { *stream << c.name; }

class EdgeSettings : public ::testing::TestWithParam<SettingCase> {};

// The phases are constant and valid, so a message can only come from the settings.
TEST_P(EdgeSettings, AreRefusedBeforeAnyImageWork) {
    const SettingCase& c = GetParam();
    PhaseEdgeDetectionParameters parameters;
    parameters.laplacianKernelRadius = c.laplacianRadius;
    parameters.gaussianBlurRadius = c.blurRadius;
    parameters.gaussianBlurStdDev = c.blurDeviation;
    const cv::Mat phase(40, 60, CV_32F, cv::Scalar(0.5));
    EXPECT_EQ(ThrownMessage([&] { DetectPhaseEdges(phase, phase, 45, 40, parameters); }), c.message);
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The rows sit on both sides of the limits: Laplacian radius 5 passes and 6 fails, blur radius 64
// passes and 1000000 fails. The deviation matters only with a blur, so NaN is refused at radius 3
// and ignored at radius 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeSettings,
    ::testing::Values(SettingCase{"LaplacianRadius0", 0, 0, 1, "Laplacian kernel radius 0 is unsupported."},
                      SettingCase{"LaplacianRadius6", 6, 0, 1, "Laplacian kernel radius 6 is unsupported."},
                      SettingCase{"LaplacianRadius5", 5, 0, 1, "no exception"},
                      SettingCase{"HugeBlur", 2, 1000000, 1, "Gaussian blur radius 1000000 is unsupported."},
                      SettingCase{"LargestBlur", 2, 64, 3, "no exception"},
                      SettingCase{"BlurWithoutDeviation", 2, 3, 0, "Gaussian blur standard deviation 0 is unsupported."},
                      SettingCase{"BlurWithNaNDeviation", 2, 3, nan,
                                  "Gaussian blur standard deviation nan is unsupported."},
                      SettingCase{"BlurWithInfiniteDeviation", 2, 3, inf,
                                  "Gaussian blur standard deviation inf is unsupported."},
                      SettingCase{"NoBlurIgnoresTheDeviation", 2, 0, nan, "no exception"}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

} // namespace
