/*
 * Covers the calibration camera apart from its JSON form: naming flag bits, interpolating between
 * focus entries, checking validity, converting to and from the core camera, and printing. Most
 * tests start from TwoFocusCamera, whose entries at focus 100 and 200 come from Entry, and then
 * query or spoil a copy. Expected numbers follow from the formulas in Entry, so changing those
 * formulas changes expectations throughout.
 */
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Kor/Calibration/Camera.h"
#include "Kor/Core/Exception.h"

namespace {

using namespace Kor::Calibration;

// Derives each intrinsic from fx so that results can be worked out by hand: Entry(1000) has focal
// length (1000, 1001), principal point (100, 50) and tangential distortion (1, -1). The formulas
// are linear in fx, so a blend of two entries equals the Entry of the blended fx, flags aside.
FocusParameters Entry(double fx, int flags = 0) {
    FocusParameters entry;
    entry.focalLength = {fx, fx + 1};
    entry.principalPoint = {fx / 10, fx / 20};
    entry.tangentialDistortion = {fx / 1000, -fx / 1000};
    entry.flags = flags;
    return entry;
}

// The six radial values all differ, so a swapped coefficient shows up. The two entries carry
// different flags to reveal which one a result took its flags from.
Camera TwoFocusCamera() {
    Camera camera;
    camera.resolution = {640, 480};
    camera.rotation = {0.1, 0.2, 0.3};
    camera.translation = {1, 2, 3};
    camera.radialDistortion = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    camera.focusParameters[100] = Entry(1000, FIX_K1);
    camera.focusParameters[200] = Entry(2000, FIX_K2);
    return camera;
}

// The names follow ascending bit order. 0x1400 is 0x400 plus 0x1000; the bit between them, 0x800,
// has no name and alone reads as FIX_NONE. 0x2000 lies just above the highest named bit and is
// reported as invalid, after the names of any known bits.
TEST(CalibrationCamera, FlagsStringNamesTheSetBitsInOrder) {
    const struct {
        int flags;
        const char* text;
    } cases[] = {
        {0, "FIX_NONE"},
        {0x800, "FIX_NONE"},
        {0x3, "FIX_FOCAL_LENGTH FIX_ASPECT_RATIO"},
        {0x1400, "FIX_EXTRINSICS USE_INTRINSIC_GUESS"},
        {0x2000, "INVALID_FLAGS"},
        {0x2001, "FIX_FOCAL_LENGTH INVALID_FLAGS"},
        {-1, "FIX_FOCAL_LENGTH FIX_ASPECT_RATIO FIX_PRINCIPAL_POINT FIX_TANGENTIAL_DISTORTION FIX_K1 FIX_K2 FIX_K3 "
             "FIX_K4 FIX_K5 FIX_K6 FIX_EXTRINSICS USE_INTRINSIC_GUESS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FlagsString(c.flags), c.text) << std::hex << c.flags;
    }
}

TEST(CalibrationCamera, InterpolatesBetweenFocusEntriesAndClampsOutsideThem) {
    const Camera camera = TwoFocusCamera();
    // Focus 150 is midway between 100 and 200, so each value is the mean of the two entries: (1000
    // + 2000) / 2 = 1500 for the first focal length and (-1 - 2) / 2 = -1.5 for the second
    // tangential term.
    const FocusParameters halfway = camera.InterpolateFocusParameters(150);
    EXPECT_DOUBLE_EQ(halfway.focalLength[0], 1500);
    EXPECT_DOUBLE_EQ(halfway.focalLength[1], 1501);
    EXPECT_DOUBLE_EQ(halfway.principalPoint[0], 150);
    EXPECT_DOUBLE_EQ(halfway.tangentialDistortion[1], -1.5);
    // Flags are bits and cannot be averaged, so the result takes those of the lower entry.
    EXPECT_EQ(halfway.flags, FIX_K1);

    // Each pair holds the requested focus and the key of the entry expected back. 50 and 250 clamp
    // to the nearest end, while 100 and 200 hit an entry exactly. Comparison is exact because the
    // entry must come back unchanged, including the flags of 200 itself.
    for (const auto& [focus, expected] : {std::pair{50, 100}, {100, 100}, {200, 200}, {250, 200}}) {
        const FocusParameters entry = camera.InterpolateFocusParameters(focus);
        const FocusParameters& original = camera.focusParameters.at(expected);
        EXPECT_EQ(entry.focalLength, original.focalLength) << focus;
        EXPECT_EQ(entry.principalPoint, original.principalPoint) << focus;
        EXPECT_EQ(entry.tangentialDistortion, original.tangentialDistortion) << focus;
        EXPECT_EQ(entry.flags, original.flags) << focus;
    }

    Camera single = camera;
    // With one entry left there is no second one to blend with, so it has to serve for any focus
    // on either side.
    single.focusParameters.erase(200);
    EXPECT_EQ(single.InterpolateFocusParameters(-5000).focalLength, single.focusParameters.at(100).focalLength);
    EXPECT_EQ(single.InterpolateFocusParameters(5000).focalLength, single.focusParameters.at(100).focalLength);
}

TEST(CalibrationCamera, GetCameraNeedsACalibratedFocusValueWhileInterpolateCameraTakesAny) {
    const Camera camera = TwoFocusCamera();
    // 150 lies between the two keys but is not one of them, and GetCamera does not blend.
    EXPECT_THROW(camera.GetCamera(150), std::out_of_range);
    const Kor::Camera interpolated = camera.InterpolateCamera(150);
    // The result carries the requested focus, not that of a neighbouring entry.
    EXPECT_EQ(interpolated.focus, 150);
    EXPECT_DOUBLE_EQ(interpolated.focalLength[0], 1500);

    // Pose and resolution belong to the whole camera, while the intrinsics come from the entry at
    // 200. The tangential pair (2, -2) is 2000 / 1000 with both signs, and goes between the second
    // and third radial values.
    const Kor::Camera core = camera.GetCamera(200);
    EXPECT_EQ(core.focus, 200);
    EXPECT_EQ(core.rotation, camera.rotation);
    EXPECT_EQ(core.translation, camera.translation);
    EXPECT_EQ(core.resolution, camera.resolution);
    EXPECT_EQ(core.focalLength, cv::Vec2d(2000, 2001));
    EXPECT_EQ(core.principalPoint, cv::Vec2d(200, 100));
    // OpenCV's order: k1, k2, p1, p2, k3, k4, k5, k6.
    EXPECT_EQ(core.distortion, (std::vector<double>{0.1, 0.2, 2, -2, 0.3, 0.4, 0.5, 0.6}));

    Camera undistorted = camera;
    // Zero coefficients are not trimmed: the list keeps its eight values, so positions in it stay
    // fixed.
    undistorted.radialDistortion = cv::Vec6d::all(0);
    EXPECT_EQ(undistorted.GetCamera(100).distortion.size(), 8u);
}

TEST(CalibrationCamera, ValidityNeedsAResolutionAndPositiveFiniteIntrinsics) {
    EXPECT_TRUE(TwoFocusCamera().IsValid());
    // A default camera has neither a resolution nor a focus entry.
    EXPECT_FALSE(Camera().IsValid());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Each function spoils one thing in an otherwise valid camera. Some touch entry 200 although
    // the calls below ask for focus 100, so an invalid entry must make the whole camera invalid,
    // even when it is not the one requested.
    const std::function<void(Camera&)> breakers[] = {
        [](Camera& c) { c.focusParameters.clear(); },
        [](Camera& c) { c.resolution.width = 0; },
        [](Camera& c) { c.resolution.height = -1; },
        [](Camera& c) { c.focusParameters[100].principalPoint[0] = 0; },
        [](Camera& c) { c.focusParameters[200].focalLength[1] = -1; },
        // Non-finite intrinsics would turn every projection into NaN downstream.
        [nan](Camera& c) { c.focusParameters[100].focalLength[0] = nan; },
        [infinity](Camera& c) { c.focusParameters[200].principalPoint[1] = infinity; },
    };
    for (std::size_t i = 0; i < std::size(breakers); ++i) {
        // A fresh camera for each pass keeps the faults from adding up; otherwise a later case
        // could pass because of an earlier one.
        Camera camera = TwoFocusCamera();
        breakers[i](camera);
        EXPECT_FALSE(camera.IsValid()) << i;
        // The exceptions are caught by hand because the message matters: InterpolateCamera reports
        // its failed condition, while InterpolateFocusParameters gives a sentence of its own.
        try {
            camera.InterpolateCamera(100);
            ADD_FAILURE() << i;
        } catch (const Kor::Exception& error) {
            EXPECT_EQ(error.Message(), "Assertion failed: IsValid()");
        }
        try {
            camera.InterpolateFocusParameters(100);
            ADD_FAILURE() << i;
        } catch (const Kor::Exception& error) {
            EXPECT_EQ(error.Message(), "Cannot interpolate focus parameters.  Not all camera parameters are valid.");
        }
        // Validity is checked before the key is looked up. With the entries cleared, 100 is not a
        // key either, yet the error is Kor::Exception and not std::out_of_range.
        EXPECT_THROW(camera.GetCamera(100), Kor::Exception);
    }
}

TEST(CalibrationCamera, ConvertsACoreCameraByItsDistortionCount) {
    Kor::Camera core;
    core.rotation = {0.5, 0, 0};
    core.translation = {0, 0, 9};
    core.resolution = {320, 240};
    core.focalLength = {300, 310};
    core.principalPoint = {160, 120};
    core.focus = 42;
    // Each value equals its position counted from one, so the expected vectors show where a
    // coefficient came from. Positions 3 and 4 are the tangential pair and the radial terms resume
    // at 5: a count of 5 gives radial (1, 2, 5, 0, 0, 0). Fewer than four values are ignored
    // altogether, and those past the eighth are dropped.
    const std::vector<double> fourteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const struct {
        std::size_t count;
        cv::Vec6d radial;
        cv::Vec2d tangential;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0}, {0, 0}},
        {3, {0, 0, 0, 0, 0, 0}, {0, 0}},
        {4, {1, 2, 0, 0, 0, 0}, {3, 4}},
        {5, {1, 2, 5, 0, 0, 0}, {3, 4}},
        {8, {1, 2, 5, 6, 7, 8}, {3, 4}},
        {12, {1, 2, 5, 6, 7, 8}, {3, 4}},
        {14, {1, 2, 5, 6, 7, 8}, {3, 4}},
    };
    for (const auto& c : cases) {
        core.distortion.assign(fourteen.begin(), fourteen.begin() + static_cast<std::ptrdiff_t>(c.count));
        // The flags argument ends up both on the camera and on its single entry, which is stored
        // under the core camera's focus, 42.
        const Camera camera(core, FIX_K3);
        EXPECT_EQ(camera.radialDistortion, c.radial) << c.count;
        ASSERT_EQ(camera.focusParameters.size(), 1u);
        const FocusParameters& entry = camera.focusParameters.at(42);
        EXPECT_EQ(entry.tangentialDistortion, c.tangential) << c.count;
        EXPECT_EQ(entry.focalLength, core.focalLength);
        EXPECT_EQ(entry.principalPoint, core.principalPoint);
        EXPECT_EQ(entry.flags, FIX_K3);
        EXPECT_EQ(camera.flags, FIX_K3);
        EXPECT_EQ(camera.rotation, core.rotation);
        EXPECT_EQ(camera.translation, core.translation);
        EXPECT_EQ(camera.resolution, core.resolution);
    }
}

// Compares the full text, so spacing and blank lines count. Cameras are numbered from 0, each is
// followed by two blank lines, and one without focus entries simply has no Focus block.
TEST(CalibrationCamera, PrintsItsTextForm) {
    Camera camera;
    camera.flags = FIX_K1 | FIX_K2;
    camera.resolution = {640, 480};
    camera.rotation = {0.5, 0, -1};
    camera.translation = {10, 20, 30};
    camera.radialDistortion = {-0.25, 0.125, 0, 0, 0, 1};
    camera.focusParameters[7] = Entry(1000);
    std::ostringstream text;
    text << std::vector<Camera>{camera, Camera()};
    EXPECT_EQ(text.str(),
              "Camera 0:\n"
              "Flags:             FIX_K1 FIX_K2\n"
              "Resolution:        [640 x 480]\n"
              "Rotation:          [0.5, 0, -1]\n"
              "Translation:       [10, 20, 30]\n"
              "Radial Distortion: [-0.25, 0.125, 0, 0, 0, 1]\n"
              "Focus 7:\n"
              "    Focal Length:          [1000, 1001]\n"
              "    Principal Point:       [100, 50]\n"
              "    Tangential Distortion: [1, -1]\n"
              "\n\n"
              "Camera 1:\n"
              "Flags:             FIX_NONE\n"
              "Resolution:        [0 x 0]\n"
              "Rotation:          [0, 0, 0]\n"
              "Translation:       [0, 0, 0]\n"
              "Radial Distortion: [0, 0, 0, 0, 0, 0]\n"
              "\n\n");
    // An empty list prints nothing at all, not even a line break.
    std::ostringstream none;
    none << std::vector<Camera>{};
    EXPECT_EQ(none.str(), "");
}

} // namespace
