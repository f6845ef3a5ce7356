/*
 * Checks how cameras are prepared before a calibration run. The inputs are the cameras known so
 * far, the list of captures and the calibration flags; the result has one camera per input with a
 * focus entry for each value it was captured at. Entries start from zero, or from interpolated
 * intrinsics when the guess flag is set. The two camera builders supply a calibrated and a merely
 * imaged camera, and the tests combine them to separate what carries over from what is replaced.
 */
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/InitializeCameras.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Calibration::Camera;
using Kor::Calibration::FocusParameters;
using Kor::Sorn::Calibration::InitializeCameras;
using Kor::Testing::ThrownMessage;
using Captures = std::vector<std::array<int, 3>>;

constexpr int guess = Kor::Calibration::USE_INTRINSIC_GUESS;
constexpr int fixAspect = Kor::Calibration::FIX_ASPECT_RATIO;
constexpr int fixTangential = Kor::Calibration::FIX_TANGENTIAL_DISTORTION;

// Only the focal length varies between entries, so interpolation must return the other values
// unchanged.
FocusParameters Intrinsics(double fx, double fy) {
    FocusParameters parameters;
    parameters.focalLength = {fx, fy};
    parameters.principalPoint = {320, 240};
    parameters.tangentialDistortion = {0.01, -0.02};
    // This differs from the flags the tests pass in, so an entry that kept its old flags would be
    // noticed.
    parameters.flags = 0x4;
    return parameters;
}

// A camera that has been imaged and calibrated at focus 10 and 50, with a pose and distortion
// that must carry over.
Camera CalibratedCamera() {
    Camera camera;
    camera.resolution = {640, 480};
    camera.rotation = {0.1, 0.2, 0.3};
    camera.translation = {-160, 1, 2};
    camera.radialDistortion = {0.1, -0.2, 0.01, 0, 0, 0};
    // The entries sit at 10 and 50, leaving room to ask for a focus between, below and above them.
    camera.focusParameters = {{10, Intrinsics(100, 101)}, {50, Intrinsics(120, 121)}};
    camera.flags = 0x7;
    return camera;
}

// A resolution without focus entries stands for a camera that has images but no calibration. A
// default Camera, with no resolution set, counts as never imaged.
Camera ImagedCamera() {
    Camera camera;
    camera.resolution = {640, 480};
    return camera;
}

// Inputs that cannot start a calibration are refused with the texts the user sees, or with the
// standard out-of-range error when a capture names a camera that does not exist.
TEST(InitializeCamerasTest, RefusesInputsThatCannotStartACalibration) {
    struct Case {
        const char* name;
        std::vector<Camera> cameras;
        Captures captures;
        int flags;
        std::string message;  // empty: std::out_of_range
    };
    // Captures are listed as camera, focus, pose. The guess is refused because camera 0 has no
    // focus entries, even though camera 1 has them. An index outside the list, including -1, must
    // end in the standard exception and not in a read out of bounds.
    const std::vector<Case> cases = {
        {"camera 0 never imaged", {Camera(), ImagedCamera()}, {{1, 20, 0}, {1, 20, 1}, {1, 30, 2}}, 0,
         "Cannot calibrate cameras. There are no captures for camera 0."},
        {"camera 1 never imaged", {ImagedCamera(), Camera()}, {{0, 20, 0}}, 0,
         "Cannot calibrate cameras. There are no captures for camera 1."},
        {"guess without focus entries", {ImagedCamera(), CalibratedCamera()}, {{0, 20, 0}}, guess,
         "Cannot calibrate using the initial intrinsic camera parameters.  They have not been set."},
        {"no cameras but captures", {}, {{0, 20, 0}}, 0, ""},
        {"capture beyond the cameras", {ImagedCamera()}, {{1, 20, 0}}, 0, ""},
        {"negative camera index", {ImagedCamera(), ImagedCamera()}, {{-1, 20, 0}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_THROW(InitializeCameras(c.cameras, c.captures, c.flags), std::out_of_range);
        } else {
            EXPECT_EQ(ThrownMessage([&] { InitializeCameras(c.cameras, c.captures, c.flags); }), c.message);
        }
    }
}

TEST(InitializeCamerasTest, NothingToInitializeGivesNoCameras) {
    // With no cameras there is none that lacks intrinsics, so even the guess flag raises no error.
    EXPECT_TRUE(InitializeCameras({}, {}, guess).empty());
}

// Each camera gets exactly the focus values it was captured at; without a guess the intrinsics
// start from zero, while the pose, distortion and resolution always carry over and the given
// focus entries never do.
TEST(InitializeCamerasTest, OneZeroEntryPerCapturedFocusWithoutAGuess) {
    const Camera calibrated = CalibratedCamera();
    // Neither bit is the guess flag, so the old intrinsics of the calibrated camera must be
    // dropped.
    const int otherBits = Kor::Calibration::FIX_K3 | Kor::Calibration::FIX_EXTRINSICS;
    // Camera 0 is captured at 30, 20 and 30 again, which must give two entries in ascending order,
    // 20 and 30. Its old entries at 10 and 50 disappear. Camera 2 has no captures but does have a
    // resolution, so it is accepted and ends up without entries.
    const auto cameras = InitializeCameras({calibrated, ImagedCamera(), ImagedCamera()},
                                           {{0, 30, 0}, {1, 30, 0}, {0, 20, 1}, {0, 30, 2}}, otherBits);
    ASSERT_EQ(cameras.size(), 3u);
    const std::vector<std::vector<int>> expectedFocus = {{20, 30}, {30}, {}};
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        std::vector<int> focus;
        for (const auto& [value, parameters] : cameras[i].focusParameters) {
            focus.push_back(value);
            EXPECT_EQ(parameters.focalLength, cv::Vec2d(0, 0));
            EXPECT_EQ(parameters.principalPoint, cv::Vec2d(0, 0));
            EXPECT_EQ(parameters.tangentialDistortion, cv::Vec2d(0, 0));
            EXPECT_EQ(parameters.flags, otherBits);
        }
        EXPECT_EQ(focus, expectedFocus[i]);
        EXPECT_EQ(cameras[i].flags, otherBits);
        EXPECT_EQ(cameras[i].resolution, cv::Size(640, 480));
    }
    EXPECT_EQ(cameras[0].rotation, calibrated.rotation);
    EXPECT_EQ(cameras[0].translation, calibrated.translation);
    EXPECT_EQ(cameras[0].radialDistortion, calibrated.radialDistortion);
}

// With a guess the entries start from the given intrinsics interpolated at the captured focus,
// then the aspect and tangential fixes apply.
TEST(InitializeCamerasTest, GuessInterpolatesTheGivenIntrinsics) {
    struct Case {
        const char* name;
        int focus;
        int flags;
        cv::Vec2d focalLength;
        cv::Vec2d tangential;
    };
    // Focus 30 lies halfway between 10 and 50, so fx is 100 + 20 / 40 x 20 = 110 and fy is 111.
    // Outside that range the nearest entry is used unchanged instead of being extrapolated. A
    // fixed aspect sets fx to fy, giving 111 for both, and the tangential fix zeroes both
    // coefficients.
    const std::vector<Case> cases = {
        {"between the entries", 30, guess, {110, 111}, {0.01, -0.02}},
        {"below the lowest", 5, guess, {100, 101}, {0.01, -0.02}},
        {"above the highest", 80, guess, {120, 121}, {0.01, -0.02}},
        {"fixed aspect", 30, guess | fixAspect, {111, 111}, {0.01, -0.02}},
        {"fixed tangential", 30, guess | fixTangential, {110, 111}, {0, 0}},
        {"both fixes", 30, guess | fixAspect | fixTangential, {111, 111}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cameras = InitializeCameras({CalibratedCamera()}, {{0, c.focus, 0}}, c.flags);
        ASSERT_EQ(cameras.size(), 1u);
        ASSERT_EQ(cameras[0].focusParameters.size(), 1u);
        // Looking the entry up by the captured focus also proves that it is stored under that
        // value and not under 10 or 50.
        const FocusParameters& entry = cameras[0].focusParameters.at(c.focus);
        EXPECT_NEAR(entry.focalLength[0], c.focalLength[0], 1e-9);
        EXPECT_NEAR(entry.focalLength[1], c.focalLength[1], 1e-9);
        EXPECT_EQ(entry.tangentialDistortion, c.tangential);
        EXPECT_EQ(entry.principalPoint, cv::Vec2d(320, 240));
        // The flags passed in replace the stored ones, both in the entry and in the camera.
        EXPECT_EQ(entry.flags, c.flags);
        EXPECT_EQ(cameras[0].flags, c.flags);
    }
}

} // namespace
