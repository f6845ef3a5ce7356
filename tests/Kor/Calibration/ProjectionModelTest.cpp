/*
 * Checks the camera projection against hand-worked pixels, OpenCV's rational distortion model and
 * automatic differentiation, then the conversion between the public camera records and the
 * solver's arrays. The six intrinsics are the vertical focal length, the ratio of horizontal to
 * vertical, the principal point and two tangential coefficients. The radial array holds k1 to k6.
 * The solver's form stores a world-to-camera pose, whereas the public one stores the camera
 * centre.
 */
#include <cmath>

#include <ceres/jet.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Core/Rotation.h"

namespace {

using namespace Kor::Calibration;
using Internal::ProjectPoint;

// Taking the arrays by reference keeps their length of six in the type, so an array of another
// size does not compile.
cv::Vec2d Project(const double (&intrinsics)[6], const double (&radial)[6], const cv::Vec3d& point) {
    cv::Vec2d pixel;
    ProjectPoint(intrinsics, radial, point.val, pixel.val);
    return pixel;
}

TEST(ProjectionModel, WorkedValues) {
    // Here x = 0.1, y = 0.2 and r² = 0.05. The plain pixel is 60 + 100 * 0.1 = 70 and 40 + 100 *
    // 0.2 = 60. With k1 = 0.2 both offsets grow by 1 + 0.2 * 0.05 = 1.01. With the first
    // tangential coefficient at 0.1, x gains 2 * 0.1 * 0.02 = 0.004 and y gains 0.1 * (0.05 +
    // 0.08) = 0.013, giving 70.4 and 61.3. A ratio of 2 doubles the horizontal offset only.
    const cv::Vec3d point(0.1, 0.2, 1.0);
    const double none[6] = {};
    const double k1[6] = {0.2, 0, 0, 0, 0, 0};
    const double pinhole[6] = {100, 1, 60, 40, 0, 0};
    const double tangential[6] = {100, 1, 60, 40, 0.1, 0};
    const double stretched[6] = {100, 2, 60, 40, 0, 0};
    const struct {
        const double (&intrinsics)[6];
        const double (&radial)[6];
        cv::Vec2d expected;
    } cases[] = {
        {pinhole, none, {70, 60}},
        {pinhole, k1, {70.1, 60.2}},
        {tangential, none, {70.4, 61.3}},
        {stretched, none, {80, 60}},
    };
    for (const auto& c : cases) {
        const cv::Vec2d pixel = Project(c.intrinsics, c.radial, point);
        EXPECT_NEAR(pixel[0], c.expected[0], 1e-12);
        EXPECT_NEAR(pixel[1], c.expected[1], 1e-12);
    }
    // No check on the depth: a point on the camera plane gives no finite pixel.
    const cv::Vec2d onPlane = Project(pinhole, none, {1, 1, 0});
    EXPECT_FALSE(std::isfinite(onPlane[0]));
}

TEST(ProjectionModel, MatchesOpenCvsRationalModelAndTheJetInstances) {
    const double intrinsics[6] = {1395, 1400.0 / 1395, 650, 500, 0.0005, -0.0003};
    const double radial[6] = {-0.12, 0.08, 0.01, 0.02, -0.01, 0.005};
    // OpenCV expects k1, k2, p1, p2, k3, k4, k5, k6, so the tangential pair from the intrinsics
    // goes in between the radial coefficients.
    const std::vector<double> distortion = {radial[0], radial[1], intrinsics[4], intrinsics[5],
                                            radial[2], radial[3], radial[4], radial[5]};
    const cv::Matx33d K(1400, 0, 650, 0, 1395, 500, 0, 0, 1);
    // Behind the camera too: the model projects without complaint, like OpenCV.
    for (const cv::Vec3d& point : {cv::Vec3d(-0.3, 0.2, 1.0), cv::Vec3d(40, -25, 120), cv::Vec3d(0.3, 0.1, -2)}) {
        std::vector<cv::Point2d> expected;
        cv::projectPoints(std::vector<cv::Point3d>{cv::Point3d(point)}, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K,
                          distortion, expected);
        const cv::Vec2d pixel = Project(intrinsics, radial, point);
        EXPECT_NEAR(pixel[0], expected[0].x, 1e-9);
        EXPECT_NEAR(pixel[1], expected[0].y, 1e-9);

        using Jet = ceres::Jet<double, 24>;
        // Each input gets its own derivative slot: 0 to 5 for the intrinsics, 6 to 11 for the
        // radial coefficients, 12 to 14 for the point. Slots 2 and 3 therefore hold the
        // derivatives by the principal point.
        Jet jetIntrinsics[6], jetRadial[6], jetPoint[3], jetPixel[2];
        for (int i = 0; i < 6; ++i) {
            jetIntrinsics[i] = Jet(intrinsics[i], i);
            jetRadial[i] = Jet(radial[i], 6 + i);
        }
        for (int i = 0; i < 3; ++i) {
            jetPoint[i] = Jet(point[i], 12 + i);
        }
        ProjectPoint(jetIntrinsics, jetRadial, jetPoint, jetPixel);
        EXPECT_DOUBLE_EQ(jetPixel[0].a, pixel[0]);
        // du/dcx = 1 and dv/dcy = 1.
        EXPECT_DOUBLE_EQ(jetPixel[0].v[2], 1.0);
        EXPECT_DOUBLE_EQ(jetPixel[1].v[3], 1.0);
    }
}

TEST(ProjectionModel, ConvertsFocusEntriesAndPosesBothWays) {
    FocusParameters entry;
    entry.focalLength = {120, 100};
    entry.principalPoint = {60, 40};
    entry.tangentialDistortion = {0.01, -0.02};
    entry.flags = FIX_ASPECT_RATIO;
    const Internal::FocusParameters internal(entry);
    // The vertical focal length of 100 is stored as it is and the horizontal one as the ratio 120
    // / 100 = 1.2.
    EXPECT_EQ(internal.intrinsics[0], 100);
    EXPECT_EQ(internal.intrinsics[1], 1.2);
    EXPECT_TRUE(internal.valid);
    EXPECT_EQ(internal.flags, FIX_ASPECT_RATIO);
    const FocusParameters back = internal.ToCalibration();
    EXPECT_EQ(back.focalLength, entry.focalLength);
    EXPECT_EQ(back.principalPoint, entry.principalPoint);
    EXPECT_EQ(back.tangentialDistortion, entry.tangentialDistortion);

    Camera camera;
    camera.rotation = {0.1, -0.4, 0.3};
    camera.translation = {100, -5, 2};
    camera.radialDistortion = {1, 2, 3, 4, 5, 6};
    camera.resolution = {64, 48};
    camera.flags = FIX_K2;
    camera.focusParameters[3] = entry;
    const Internal::Camera working = Internal::ToInternalCamera(camera);
    // World to camera: the camera centre maps to the origin.
    const cv::Vec3d centre = Kor::RotationMatrix(cv::Vec3d(working.rotation())) * camera.translation +
                             cv::Vec3d(working.translation());
    // A world-to-camera translation is the rotated camera centre with its sign changed, so
    // rotating the centre and adding the translation must cancel.
    EXPECT_LT(cv::norm(centre), 1e-12);
    Camera restored;
    Internal::FromInternalCamera(working, restored);
    EXPECT_LT(cv::norm(restored.rotation - camera.rotation), 1e-15);
    // The translation gets a wider tolerance than the rotation because it is multiplied by a
    // rotation matrix on the way there and again on the way back.
    EXPECT_LT(cv::norm(restored.translation - camera.translation), 1e-12);
    EXPECT_EQ(restored.radialDistortion, camera.radialDistortion);
    EXPECT_EQ(restored.resolution, camera.resolution);
    EXPECT_EQ(restored.flags, FIX_K2);
    EXPECT_EQ(restored.focusParameters.at(3).focalLength, entry.focalLength);
}

} // namespace
