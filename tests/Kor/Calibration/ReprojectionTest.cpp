/*
 * Checks how observations are turned into pixel errors, summarised, printed and drawn into images.
 * The helpers build a camera, an object and observations whose correct pixel is easy to work out,
 * so each test plants a known offset and expects that number, or a coloured pixel, back. The same
 * entry points come in two forms: one takes a pose per object, the other a turntable pose, a card
 * pose and one angle per capture, where an observation's object index selects the capture. Objects
 * or captures that were not found are left out in both. Indexes that reach past the lists are
 * mostly expected to throw std::out_of_range.
 */
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Exception.h"

namespace {

using Kor::json;
using namespace Kor::Calibration;
using Statistics = ReprojectionErrors::Statistics;

// The minimum reported when no error was accepted; the other figures fall back to -1 in that case.
constexpr double largest = std::numeric_limits<double>::max();

// A pinhole camera at the origin: card point (x, y, 0) of an object 100 units in front projects
// to pixel (64 + x, 48 + y) at focus 5.
Camera SimpleCamera() {
    Camera camera;
    camera.resolution = {128, 96};
    FocusParameters entry;
    entry.focalLength = {100, 100};
    entry.principalPoint = {64, 48};
    // The map key is the focus value that observations refer to, so an observation with focus 6
    // has no entry in this camera.
    camera.focusParameters[5] = entry;
    return camera;
}

// At depth 100 with focal length 100, one card unit is exactly one pixel, which keeps the expected
// pixels whole numbers.
Object SimpleObject(bool found = true) {
    Object object;
    object.translation = {0, 0, 100};
    object.found = found;
    return object;
}

// The offset is the error planted in the observation: {3, 4} puts the seen corner 5 pixels from
// its projection. This holds only for SimpleCamera with SimpleObject; tests that move the object
// must work out the pixel themselves.
Observation Seen(int camera, int object, double x, double y, cv::Vec2d offset, int focus = 5) {
    Observation observation;
    observation.camera = camera;
    observation.focus = focus;
    observation.object = object;
    observation.objectPoint = {x, y, 0};
    observation.imagePoint = cv::Vec2d(64 + x, 48 + y) + offset;
    return observation;
}

// Goes through ErrorStats, as Statistics is built from the collected errors and not from a list.
Statistics StatisticsOf(std::initializer_list<double> errors) {
    Kor::ErrorStats stats;
    for (const double e : errors) {
        stats.Add(e);
    }
    return Statistics(stats);
}

TEST(ReprojectionStatistics, SummariseTheAcceptedErrors) {
    const Statistics two = StatisticsOf({3, 1});
    EXPECT_EQ(two.count, 2);
    // With an even count the median is the upper of the two middle values, not their average: 1
    // and 3 give 3.
    EXPECT_EQ(two.median, 3);
    EXPECT_EQ(two.mean, 2);
    // The root of (9 + 1) / 2. The deviation below divides by the count as well: both errors lie 1
    // from the mean, so it is 1, where dividing by count - 1 would give about 1.41.
    EXPECT_DOUBLE_EQ(two.rmse, std::sqrt(5.0));
    EXPECT_EQ(two.stddev, 1);
    EXPECT_EQ(two.min, 1);
    EXPECT_EQ(two.max, 3);

    const Statistics one = StatisticsOf({0.25});
    for (const double value : {one.rmse, one.median, one.mean, one.min, one.max}) {
        EXPECT_EQ(value, 0.25);
    }
    EXPECT_EQ(one.stddev, 0);

    // An infinite error is not counted, so this is the empty case, in which -1 marks figures that
    // have no value.
    const Statistics none = StatisticsOf({std::numeric_limits<double>::infinity()});
    EXPECT_EQ(none.count, 0);
    for (const double value : {none.rmse, none.median, none.mean, none.stddev, none.max}) {
        EXPECT_EQ(value, -1);
    }
    EXPECT_EQ(none.min, largest);
    // The comparison is between parsed values, so key order and spacing do not matter, but the
    // minimum has to survive as the exact largest double.
    EXPECT_EQ(json(none), json::parse(R"({"count": 0, "rmse": -1, "median": -1, "mean": -1, "stddev": -1,
                                          "max": -1, "min": 1.7976931348623157e308})"));
    std::ostringstream text;
    text << two;
    // The stream's default six significant digits shorten the root of 5 to 2.23607.
    EXPECT_EQ(text.str(), "Count:    2\nRMSE:     2.23607\nMedian:   3\nMean:     2\nStdDev:   1\nMin:      1\nMax:      3\n");
}

TEST(ReprojectionErrors, MeasuresEveryObservationOfAFoundObject) {
    const std::vector<Camera> cameras = {SimpleCamera(), SimpleCamera(), SimpleCamera()};
    const std::vector<Object> objects = {SimpleObject(), SimpleObject(false)};
    const std::vector<Observation> observations = {
        Seen(0, 0, 10, 5, {3, 4}),      // 5 px
        Seen(1, 0, -20, 7, {0, -1}),    // 1 px
        Seen(1, 0, 0, 0, {0, 0}),       // 0 px
        Seen(0, 1, 10, 5, {30, 40}),    // object not found: left out
    };
    const ReprojectionErrors errors(cameras, objects, observations);
    EXPECT_EQ(errors.allCameras.count, 3);
    EXPECT_NEAR(errors.allCameras.max, 5, 1e-9);
    // The accepted errors in order are 0, 1 and 5. Had the 50 pixel error of the missing object
    // been counted, both the count and the maximum would differ.
    EXPECT_NEAR(errors.allCameras.median, 1, 1e-9);
    ASSERT_EQ(errors.perCamera.size(), 3u);
    EXPECT_EQ(errors.perCamera[0].count, 1);
    EXPECT_NEAR(errors.perCamera[0].rmse, 5, 1e-9);
    EXPECT_EQ(errors.perCamera[1].count, 2);
    EXPECT_NEAR(errors.perCamera[1].mean, 0.5, 1e-9);
    // A camera without observations keeps its place in the list with empty statistics, so
    // perCamera can be indexed by camera number.
    EXPECT_EQ(errors.perCamera[2].count, 0);
    EXPECT_EQ(errors.perCamera[2].min, largest);

    std::ostringstream text;
    text << errors;
    EXPECT_NE(text.str().find("Reprojection errors for all cameras:\nCount:    3\n"), std::string::npos);
    // Printed camera numbers start at 1: perCamera[2] appears as camera 3.
    EXPECT_NE(text.str().find("\n\nReprojection errors for camera 3:\nCount:    0\n"), std::string::npos);
}

TEST(ReprojectionErrors, SkipsErrorsThatAreNotFiniteAndRefusesBadIndexes) {
    const std::vector<Camera> cameras = {SimpleCamera()};
    Object onPlane = SimpleObject();
    // Depth 0 makes the perspective division yield no finite pixel, so the observation drops out
    // of the count without an exception.
    onPlane.translation = {0, 0, 0};
    const ReprojectionErrors errors(cameras, {onPlane}, {Seen(0, 0, 10, 5, {0, 0})});
    EXPECT_EQ(errors.allCameras.count, 0);

    // Behind the camera is projected and counted like any other point.
    Object behind = SimpleObject();
    // The division by -100 is finite and mirrors the point: x = 10 lands at pixel 54 instead of
    // 74.
    behind.translation = {0, 0, -100};
    EXPECT_EQ(ReprojectionErrors(cameras, {behind}, {Seen(0, 0, 10, 5, {0, 0})}).allCameras.count, 1);

    const std::vector<Object> objects = {SimpleObject()};
    // One bad index at a time: camera past the end, camera negative, object past the end, and a
    // focus value the camera has no parameters for.
    EXPECT_THROW(ReprojectionErrors(cameras, objects, {Seen(1, 0, 0, 0, {0, 0})}), std::out_of_range);
    EXPECT_THROW(ReprojectionErrors(cameras, objects, {Seen(-1, 0, 0, 0, {0, 0})}), std::out_of_range);
    EXPECT_THROW(ReprojectionErrors(cameras, objects, {Seen(0, 1, 0, 0, {0, 0})}), std::out_of_range);
    EXPECT_THROW(ReprojectionErrors(cameras, objects, {Seen(0, 0, 0, 0, {0, 0}, 6)}), std::out_of_range);
}

TEST(ReprojectionErrors, TurntableFormComposesTheTurntableObjectAndAngle) {
    // The turntable stands 100 units in front; the card lies on it turned by the capture's angle.
    const Kor::Pose turntable{{0, 0, 0}, {0, 0, 100}};
    // A pose lists rotation first, then translation, so the card sits 5 units from the turntable's
    // axis.
    const Kor::Pose object{{0, 0, 0}, {5, 0, 0}};
    // These angles are in degrees, whereas PoseEstimator fills the same field in radians. The
    // third capture was not found, so its observation must not count.
    const std::vector<TurntableAngle> angles = {{0, true}, {90, true}, {45, false}};
    const std::vector<Camera> cameras = {SimpleCamera()};
    // Card point (10, 0): at 0 degrees in the world at (15, 0, 100), at 90 degrees at (0, 15, 100).
    std::vector<Observation> observations = {Seen(0, 0, 10, 0, {0, 0}), Seen(0, 1, 10, 0, {0, 0}),
                                             Seen(0, 2, 10, 0, {0, 0})};
    // Seen assumes an unturned card straight ahead, so its image points are replaced by the true
    // projections. The second gets 2 extra pixels, which become the expected maximum.
    observations[0].imagePoint = {64 + 15, 48};
    observations[1].imagePoint = {64, 48 + 15 + 2};
    const ReprojectionErrors errors(turntable, object, angles, cameras, observations);
    EXPECT_EQ(errors.allCameras.count, 2);
    EXPECT_NEAR(errors.allCameras.max, 2, 1e-9);
    EXPECT_NEAR(errors.allCameras.min, 0, 1e-9);

    // Capture 3 lies past the three angles. Unlike a capture that was not found, this is an error.
    observations.push_back(Seen(0, 3, 0, 0, {0, 0}));
    EXPECT_THROW(ReprojectionErrors(turntable, object, angles, cameras, observations), std::out_of_range);
}

TEST(ReprojectionReport, PrintsCamerasBaselineAndErrors) {
    Camera left = SimpleCamera();
    Camera right = SimpleCamera();
    // The distance from the other camera is the root of 9 + 16, the 5 printed as the baseline.
    right.translation = {3, 4, 0};
    const std::vector<Observation> observations = {Seen(0, 0, 1, 1, {0, 1})};
    const std::vector<Camera> two = {left, right};
    const ReprojectionErrors errors(two, {SimpleObject()}, observations);
    std::ostringstream text;
    PrintResults(text, two, errors);
    std::ostringstream expected;
    expected << "Camera calibration results:\n\n" << two << "Baseline Separation: 5\n\n" << errors;
    EXPECT_EQ(text.str(), expected.str());

    // A baseline needs exactly two cameras, so one below and one above that number must print
    // none. The observations refer to camera 0 only and stay valid for both counts.
    for (const std::size_t count : {1u, 3u}) {
        const std::vector<Camera> cameras(count, left);
        std::ostringstream other;
        PrintResults(other, cameras, ReprojectionErrors(cameras, {SimpleObject()}, observations));
        EXPECT_EQ(other.str().find("Baseline"), std::string::npos) << count;
    }

    std::ostringstream turntable;
    // The third angle is 0 but not found; it must print as x so that it cannot be mistaken for a
    // real 0.
    const std::vector<TurntableAngle> angles = {{0, true}, {30, true}, {0, false}, {90, true}};
    PrintResults(turntable, Kor::Pose{{0, 0, 1}, {2, 3, 4}}, Kor::Pose{}, angles, two, errors);
    std::ostringstream expectedTurntable;
    expectedTurntable << "Turntable calibration results:\n\n"
                      << "Turntable pose:   Rotation: [0, 0, 1] Translation: [2, 3, 4]\n"
                      << "Object pose:      Rotation: [0, 0, 0] Translation: [0, 0, 0]\n"
                      << "Turntable angles: [0 30 x 90]\n\n"
                      << two << "Baseline Separation: 5\n\n" << errors;
    EXPECT_EQ(turntable.str(), expectedTurntable.str());

    std::ostringstream empty;
    empty << std::vector<TurntableAngle>{};
    EXPECT_EQ(empty.str(), "[]");
}

// Takes x before y, while cv::Mat::at wants the row first.
cv::Vec3b At(const cv::Mat& image, int x, int y) {
    return image.at<cv::Vec3b>(y, x);
}

// OpenCV keeps the channels in blue, green, red order, so red has its 255 last.
const cv::Vec3b black(0, 0, 0), red(0, 0, 255), green(0, 255, 0), white(255, 255, 255);

TEST(ReprojectionDrawing, PreparesTheImageOrRefusesIt) {
    const Camera camera = SimpleCamera();
    cv::Mat image;
    // An empty image is allocated at the scaled resolution, 128 x 96 times 0.5, and starts black.
    // With the object not found, nothing is drawn on it.
    DrawReprojections(image, camera, 0, 5, SimpleObject(false), 0, {}, 0.5);
    EXPECT_EQ(image.rows, 48);
    EXPECT_EQ(image.cols, 64);
    EXPECT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);

    // A given image may be one pixel off the scaled 64 x 48 in either direction. Its content must
    // be kept and drawn over, not cleared.
    for (const cv::Size size : {cv::Size(63, 47), cv::Size(65, 49), cv::Size(64, 47)}) {
        cv::Mat given(size, CV_8UC4, cv::Scalar(1, 2, 3, 4));
        DrawReprojections(given, camera, 0, 5, SimpleObject(false), 0, {}, 0.5);
        EXPECT_EQ(given.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 4));
    }
    // The first two are two pixels off in one dimension, just beyond the tolerance. The Mat
    // constructor takes rows before columns, the reverse of cv::Size above.
    const struct {
        cv::Mat image;
        const char* message;
    } refused[] = {
        {cv::Mat(48, 66, CV_8UC3), "Image size does not match the scaled width or height."},
        {cv::Mat(46, 64, CV_8UC3), "Image size does not match the scaled width or height."},
        {cv::Mat(48, 64, CV_8UC1), "Image must be 8-bit, 3 or 4 channels."},
        {cv::Mat(48, 64, CV_16UC3), "Image must be 8-bit, 3 or 4 channels."},
    };
    for (const auto& c : refused) {
        cv::Mat given = c.image.clone();
        try {
            DrawReprojections(given, camera, 0, 5, SimpleObject(), 0, {}, 0.5);
            ADD_FAILURE() << c.message;
        } catch (const Kor::Exception& error) {
            EXPECT_EQ(error.Message(), c.message);
        }
    }
    // Sizes come from calibration files: an absurd one is refused before anything is allocated.
    Camera huge = camera;
    // At three bytes a pixel this would need 30 GB. The image must still be empty after the
    // refusal.
    huge.resolution = {100000, 100000};
    cv::Mat none;
    EXPECT_THROW(DrawReprojections(none, huge, 0, 5, SimpleObject(), 0, {}, 1.0), Kor::Exception);
    EXPECT_TRUE(none.empty());
    EXPECT_THROW(DrawReprojections({huge}, {SimpleObject()}, {}, 1.0), Kor::Exception);
}

TEST(ReprojectionDrawing, MarksObservedAndReprojectedCornersOfOneCameraObjectAndFocus) {
    const Camera camera = SimpleCamera();
    const std::vector<Observation> observations = {
        Seen(0, 0, -30, -20, {20, 0}),   // seen at (54, 28), projected to (34, 28)
        Seen(0, 0, 30, 20, {0, 0}, 6),   // another focus value: not drawn
        Seen(1, 0, 0, 0, {0, 0}),        // another camera: not drawn
    };
    cv::Mat image;
    DrawReprojections(image, camera, 0, 5, SimpleObject(), 0, observations, 1.0);
    // The two marks are 20 pixels apart, so their circles of radius 5 do not touch and each colour
    // can be checked by itself.
    EXPECT_EQ(At(image, 54, 28), red);
    EXPECT_EQ(At(image, 59, 28), red);  // the circle of radius 5
    EXPECT_EQ(At(image, 34, 28), green);
    EXPECT_EQ(At(image, 34, 23), green);
    EXPECT_EQ(At(image, 94, 68), black);
    EXPECT_EQ(At(image, 64, 48), black);

    // A point on the camera plane has no pixel: its figures are left out.
    Object onPlane = SimpleObject();
    onPlane.translation = {0, 0, 0};
    cv::Mat planeImage;
    DrawReprojections(planeImage, camera, 0, 5, onPlane, 0, observations, 1.0);
    // The observed corner does not depend on the projection, so its red mark remains.
    EXPECT_EQ(At(planeImage, 54, 28), red);
}

TEST(ReprojectionDrawing, TurntableFormDrawsEveryFocusValueOfTheCapture) {
    const std::vector<Camera> cameras = {SimpleCamera()};
    const std::vector<TurntableAngle> angles = {{0, true}, {0, false}};
    const Kor::Pose turntable{{0, 0, 0}, {0, 0, 100}};
    std::vector<Observation> observations = {Seen(0, 0, -30, -20, {0, 0}, 5), Seen(0, 0, 30, 20, {0, 0}, 5),
                                             Seen(0, 1, 0, 0, {0, 0}, 5)};
    Camera twoFocus = cameras[0];
    // Both focus values share the same parameters, so a corner missing from the image can only
    // come from its focus value being skipped.
    twoFocus.focusParameters[6] = twoFocus.focusParameters[5];
    observations[1].focus = 6;
    cv::Mat image;
    DrawReprojections(image, 0, 0, turntable, Kor::Pose{}, angles, {twoFocus}, observations, 1.0);
    // Observation and projection coincide here, and green is the colour that must end up on top.
    EXPECT_EQ(At(image, 34, 28), green);
    EXPECT_EQ(At(image, 94, 68), green);
    EXPECT_EQ(At(image, 64, 48), black);

    cv::Mat missing;
    DrawReprojections(missing, 0, 1, turntable, Kor::Pose{}, angles, {twoFocus}, observations, 1.0);
    EXPECT_EQ(cv::countNonZero(missing.reshape(1)), 0);
    // A capture number past the angles draws nothing, like a capture not found, while a camera
    // number past the list throws.
    DrawReprojections(missing, 0, 7, turntable, Kor::Pose{}, angles, {twoFocus}, observations, 1.0);
    EXPECT_EQ(cv::countNonZero(missing.reshape(1)), 0);
    EXPECT_THROW(DrawReprojections(missing, 1, 0, turntable, Kor::Pose{}, angles, {twoFocus}, observations, 1.0),
                 std::out_of_range);
}

TEST(ReprojectionDrawing, AllCamerasFormLinksObservationsToTheirProjections) {
    const std::vector<Camera> cameras = {SimpleCamera(), SimpleCamera()};
    const std::vector<Object> objects = {SimpleObject(), SimpleObject(false)};
    const std::vector<Observation> observations = {Seen(1, 0, -30, -20, {20, 0}), Seen(0, 1, 0, 0, {0, 0})};
    const std::vector<cv::Mat> images = DrawReprojections(cameras, objects, observations, 1.0);
    ASSERT_EQ(images.size(), 2u);
    // The only observation of camera 0 belongs to an object not found, so not even its observed
    // corner is drawn.
    EXPECT_EQ(cv::countNonZero(images[0].reshape(1)), 0);
    EXPECT_EQ(At(images[1], 54, 28), red);
    EXPECT_EQ(At(images[1], 34, 28), green);
    // Halfway between the observed corner at x = 54 and its projection at x = 34, clear of both
    // circles, lies the connecting line.
    EXPECT_EQ(At(images[1], 44, 28), white);

    // Observations from a damaged file cannot reach past the lists.
    EXPECT_THROW(DrawReprojections(cameras, objects, {Seen(2, 0, 0, 0, {0, 0})}, 1.0), std::out_of_range);
    EXPECT_THROW(DrawReprojections(cameras, objects, {Seen(0, 2, 0, 0, {0, 0})}, 1.0), std::out_of_range);
}

} // namespace
