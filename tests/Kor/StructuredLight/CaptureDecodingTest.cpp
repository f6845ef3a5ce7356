/*
 * Decodes rendered fringe images with Capture and checks the result against the synthetic scanner.
 * In each test a scanner is built from a rig and a scene, AddFringeImages feeds one camera's
 * images into a capture, and Finalize must run before the mask and phases are read. The last
 * constructor argument of Capture chooses the CPU path when true and the GPU path when false. One
 * suite measures both paths against the scanner, one test repeats this on the CPU with noisy
 * images, and the last suite compares the two paths directly.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/StructuredLight/Capture.h"
#include "Support/SyntheticScanner/DecodingAccuracy.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

using Kor::StructuredLight::Capture;
using Kor::Testing::Rig;
using Kor::Testing::Scene;
using Kor::Testing::SyntheticScanner;

const std::vector<int> frequencies = {0, 1, 2, 3, 4, 5};

struct SceneCase {
    const char* name;
    // Holds a function, not a finished scene, so the scene is built inside the running test and
    // not while the suites are being registered.
    std::function<Scene()> make;
};

// GoogleTest finds this overload through the argument's type and uses it to show the scene's name
// in failure messages.
void PrintTo(const SceneCase& scene, std::ostream* stream) { *stream << scene.name; }

class CaptureDecoding : public ::testing::TestWithParam<std::tuple<SceneCase, bool>> {};

TEST_P(CaptureDecoding, RecoversTheProjectorCoordinatesOfLitPixels) {
    const auto& [scene, cpu] = GetParam();
    const SyntheticScanner scanner(Rig::Default(), scene.make());
    for (int camera = 0; camera < 2; ++camera) {
        Capture capture(0.0f, 0.996f, 0.01f, cpu);
        Kor::Testing::AddFringeImages(capture, scanner, camera, frequencies);
        capture.Finalize(-1, -1);
        const Kor::Testing::DecodingAccuracy accuracy =
            Kor::Testing::MeasureDecoding(capture.PhaseX(), capture.PhaseY(), capture.Mask(), scanner, camera);
        const double imagePixels = capture.Width() * capture.Height();
        EXPECT_GT(accuracy.litPixels, 0.2 * imagePixels) << "the scene should fill much of the view";
        EXPECT_LT(accuracy.rmsOfBest99Percent, 0.1) << "camera " << camera;
        // No tolerance here, unlike the error limit above: a single valid pixel that counts as
        // unlit fails the test.
        EXPECT_EQ(accuracy.validUnlitPixels, 0) << "camera " << camera;
    }
}

TEST(CaptureDecodingWithNoise, StaysWithinATenthOfAProjectorPixel) {
    Kor::Testing::Lighting lighting;
    lighting.noise = 2;
    const SyntheticScanner scanner(Rig::Default(), Scene::Ball(), lighting);
    Capture capture(0.0f, 0.996f, 0.01f, true);
    Kor::Testing::AddFringeImages(capture, scanner, 1, frequencies);
    capture.Finalize(-1, -1);
    const Kor::Testing::DecodingAccuracy accuracy =
        Kor::Testing::MeasureDecoding(capture.PhaseX(), capture.PhaseY(), capture.Mask(), scanner, 1);
    EXPECT_LT(accuracy.rmsOfBest99Percent, 0.1);
    // The error limit alone could be met by masking out the difficult pixels, so nearly all lit
    // pixels must also stay valid.
    EXPECT_GE(accuracy.validLitPixels, 0.99 * accuracy.litPixels);
}

// Joins the parts without a separator, since test names should hold only letters and digits. The
// pair of "Plane" and true becomes "PlaneCPU".
std::string CaseName(const ::testing::TestParamInfo<std::tuple<SceneCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "CPU" : "GPU");
}

INSTANTIATE_TEST_SUITE_P(Scenes, CaptureDecoding,
                         ::testing::Combine(::testing::Values(SceneCase{"Plane", Scene::TiltedPlane},
                                                              SceneCase{"Sphere", Scene::Ball},
                                                              SceneCase{"Step", Scene::Stair}),
                                            ::testing::Bool()),
                         CaseName);

class CPUAndGPU : public ::testing::TestWithParam<SceneCase> {};

TEST_P(CPUAndGPU, AgreeOnMaskAndPhases) {
    const SyntheticScanner scanner(Rig::Default(), GetParam().make());
    for (int camera = 0; camera < 2; ++camera) {
        Capture cpu(0.0f, 0.996f, 0.01f, true);
        Capture gpu(0.0f, 0.996f, 0.01f, false);
        Kor::Testing::AddFringeImages(cpu, scanner, camera, frequencies);
        Kor::Testing::AddFringeImages(gpu, scanner, camera, frequencies);
        cpu.Finalize(-1, -1);
        gpu.Finalize(-1, -1);
        // Asserts because the mask comparisons below need equal sizes and would throw otherwise.
        ASSERT_EQ(cpu.Mask().size(), gpu.Mask().size());
        // A double keeps the division below from being an integer one, which would turn 50
        // differing pixels out of 10000 into 0 and hide them. As it is, they give 0.995 and fail.
        const double pixels = cpu.Mask().total();
        EXPECT_GE(1.0 - cv::countNonZero(cpu.Mask() != gpu.Mask()) / pixels, 0.999);
        // Phases are compared only where both paths accept the pixel. The count must be above
        // zero, or the limit on the largest difference would hold without comparing anything.
        cv::Mat both = cpu.Mask() & gpu.Mask();
        EXPECT_GT(cv::countNonZero(both), 0);
        for (const auto& [a, b] : {std::pair(&cpu.PhaseX(), &gpu.PhaseX()), std::pair(&cpu.PhaseY(), &gpu.PhaseY())}) {
            cv::Mat difference;
            cv::absdiff(*a, *b, difference);
            double largest = 0;
            cv::minMaxLoc(difference, nullptr, &largest, nullptr, nullptr, both);
            EXPECT_LT(largest, 1e-4) << "camera " << camera;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, CPUAndGPU,
                         ::testing::Values(SceneCase{"Plane", Scene::TiltedPlane}, SceneCase{"Sphere", Scene::Ball}),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

} // namespace
