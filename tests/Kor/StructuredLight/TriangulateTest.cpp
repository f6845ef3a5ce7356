/*
 * Checks triangulation of matched image points from two cameras against scenes whose answer is
 * known. World points are projected through simulated lenses with cv::projectPoints, the pixel
 * positions go to Triangulate, and the homogeneous columns that come back are divided by w and
 * mapped from the frame to the world for comparison. A stricter test runs the same matches through
 * plain OpenCV calls in one pass and demands identical bits from Triangulate and
 * TriangulateInBatches under several processor counts. A single match and refused input are
 * covered too.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "HomogeneousPoints.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/Rotation.h"
#include "Kor/StructuredLight/Internal/TriangulateInBatches.h"
#include "Kor/StructuredLight/Triangulate.h"
#include "Support/LogCapture.h"
#include "Support/ProcessorCount.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::StructuredLight::Triangulate;
using Kor::StructuredLight::TriangulateInBatches;
using Kor::Testing::ThrownMessage;

// The focal lengths differ in x and y, and the principal point (330, 235) is off the image middle
// (320, 240), so swapped axes or an assumed centre would shift the results. The pose stored here
// is that of the camera in the world; WorldToCamera() gives the opposite direction. An empty
// distortion list makes a pinhole camera.
Kor::Camera DistortedCamera(const cv::Vec3d& centre, double yawDegrees, const std::vector<double>& distortion) {
    Kor::Camera camera;
    camera.rotation = Kor::RotationVector(Kor::RotateAxisY(yawDegrees));
    camera.translation = centre;
    camera.resolution = {640, 480};
    camera.focalLength = {700, 690};
    camera.principalPoint = {330, 235};
    camera.distortion = distortion;
    return camera;
}

// cv::projectPoints needs the transform from world to camera, not the stored pose.
std::vector<cv::Point2f> Project(const std::vector<cv::Point3d>& world, const Kor::Camera& camera) {
    const Kor::RigidTransform toCamera = camera.WorldToCamera();
    std::vector<cv::Point2d> image;
    cv::projectPoints(world, Kor::RotationVector(toCamera.rotation), toCamera.translation, camera.CameraMatrix(),
                      camera.distortion, image);
    // The projection runs in double and is rounded to float only here. Near 400 pixels a float
    // step is about 0.00003 pixels, one reason why recovered points are compared with a tolerance.
    return {image.begin(), image.end()};
}

// The name becomes the suffix of the test name, so it must be unique and made of letters and
// digits only.
struct RigCase {
    const char* name;
    std::vector<double> distortion;
};

class Triangulation : public ::testing::TestWithParam<RigCase> {};

// Image positions made by projecting known points through distorted lenses come back as those
// points, in the coordinates of the frame.
TEST_P(Triangulation, RecoversProjectedPointsInTheFrame) {
    const Kor::Camera left = DistortedCamera({-120, 5, 0}, 12, GetParam().distortion);
    const Kor::Camera right = DistortedCamera({130, -5, 10}, -11, GetParam().distortion);
    std::vector<cv::Point3d> world;
    for (int i = 0; i < 25; ++i) {
        // Over the 25 points x runs from -100 to 116 and y from 60 to -60, while the depth cycles
        // through 550, 557, 564, 571 and 578, which keeps the points off a single line.
        world.emplace_back(-100 + 9 * i, 60 - 5 * i, 550 + 7 * (i % 5));
    }
    const Kor::RigidTransform frame(Kor::RotateAxesYXZ(20, -5, 40), cv::Vec3d(3, -70, 120));
    const cv::Mat points = Triangulate(Project(world, left), Project(world, right), left, right, frame);
    ASSERT_EQ(points.type(), CV_32F);
    // cv::Size is width first: 25 columns, one for each match, and 4 rows for x, y, z and w.
    ASSERT_EQ(points.size(), cv::Size(25, 4));
    const std::vector<cv::Vec3f> divided = Kor::Testing::DividedByW(points);
    for (int i = 0; i < 25; ++i) {
        const cv::Vec3d inFrame(divided[i]);
        // The frame maps its own coordinates to the world, so applying it to a result must lead
        // back to the starting point.
        const cv::Vec3d backInWorld = frame.rotation * inFrame + frame.translation;
        EXPECT_LT(cv::norm(backInWorld - cv::Vec3d(world[i])), 0.02) << "point " << i;
    }
}

// The coefficients stand in OpenCV's order k1, k2, p1, p2, k3, k4, k5, k6. The last case has a k4
// of 0.01 and so also exercises the denominator of the rational lens model.
INSTANTIATE_TEST_SUITE_P(Lenses, Triangulation,
                         ::testing::Values(RigCase{"Pinhole", {}},
                                           RigCase{"FiveCoefficients", {-0.2, 0.08, 0.001, -0.0015, -0.01}},
                                           RigCase{"EightCoefficients", {-0.1, 0.02, 0.0005, 0.001, 0.0, 0.01, 0.0, 0.0}}),
                         [](const ::testing::TestParamInfo<RigCase>& info) { return info.param.name; });

TEST(Triangulate, OneMatchGivesOneColumn) {
    const Kor::Camera left = DistortedCamera({-100, 0, 0}, 10, {});
    const Kor::Camera right = DistortedCamera({100, 0, 0}, -10, {});
    const std::vector<cv::Point3d> world = {{0, 0, 570}};
    const cv::Mat points = Triangulate(Project(world, left), Project(world, right), left, right, {});
    EXPECT_EQ(points.type(), CV_32F);
    EXPECT_EQ(points.size(), cv::Size(1, 4));
}

// Both the homogeneous image and the points of capture processing refuse alike.
TEST(Triangulate, RefusesMissingOrUnpairedMatches) {
    const Kor::Camera camera = DistortedCamera({0, 0, 0}, 0, {});
    const std::vector<cv::Point2f> five(5, cv::Point2f(1, 1));
    const std::vector<cv::Point2f> four(4, cv::Point2f(1, 1));
    const std::string none = "Cannot triangulate points.  There are no point matches.";
    const std::string unpaired =
        "Cannot triangulate points.  The number of left and right projections do not match: [5, 4]";
    EXPECT_EQ(ThrownMessage([&] { Triangulate({}, {}, camera, camera, {}); }), none);
    EXPECT_EQ(ThrownMessage([&] { Triangulate(five, four, camera, camera, {}); }), unpaired);
    std::vector<cv::Vec3f> points;
    EXPECT_EQ(ThrownMessage([&] { TriangulateInBatches({}, {}, camera, camera, {}, points); }), none);
    EXPECT_EQ(ThrownMessage([&] { TriangulateInBatches(five, four, camera, camera, {}, points); }), unpaired);
}

bool SameBits(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

bool SameBits(const std::vector<cv::Vec3f>& a, const std::vector<cv::Vec3f>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cv::Vec3f)) == 0;
}

// Matches are undistorted and triangulated in batches on every processor: the homogeneous image
// must be the very bits of one pass of the image library over all matches, and the points of
// capture processing those columns each divided by its w in double precision, whatever the
// processor count, also where a count does not divide the matches evenly, and whatever the
// point list held before. Both log the count of matches.
TEST(Triangulate, GivesTheBitsOfOnePassOnAnyNumberOfProcessors) {
    const std::vector<double> distortion = {-0.2, 0.08, 0.001, -0.0015, -0.01};
    const Kor::Camera left = DistortedCamera({-120, 5, 0}, 12, distortion);
    const Kor::Camera right = DistortedCamera({130, -5, 10}, -11, distortion);
    std::vector<cv::Point3d> world;
    // 10009 divides evenly by none of the larger processor counts below: 2, 3 and 8 leave 1 over,
    // 13 leaves 12.
    for (int i = 0; i < 10009; ++i) {
        world.emplace_back(-150 + 0.03 * i, 80 - 0.017 * i, 500 + 13 * (i % 7) + 0.001 * i);
    }
    const std::vector<cv::Point2f> leftPositions = Project(world, left);
    const std::vector<cv::Point2f> rightPositions = Project(world, right);
    const Kor::RigidTransform frame(Kor::RotateAxesYXZ(20, -5, 40), cv::Vec3d(3, -70, 120));

    // Undistortion is iterative, so where it stops decides the last bits. These limits have to
    // agree with those used by the code under test, or the comparison fails though both results
    // are accurate.
    const cv::TermCriteria iterations(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 1e-7);
    std::vector<cv::Point2f> leftNormalized, rightNormalized;
    // Without a rectification or new camera matrix the output is in normalized coordinates, not
    // pixels. That is why the projections below hold only a pose and no camera matrix.
    cv::undistortPoints(leftPositions, leftNormalized, left.CameraMatrix(), left.distortion, cv::noArray(),
                        cv::noArray(), iterations);
    cv::undistortPoints(rightPositions, rightNormalized, right.CameraMatrix(), right.distortion, cv::noArray(),
                        cv::noArray(), iterations);
    // Builds the 3x4 matrix [R|t] that takes frame coordinates through the world into the camera,
    // so that the triangulated points come out in the frame directly.
    const auto projection = [&](const Kor::Camera& camera) {
        const Kor::RigidTransform pose = camera.WorldToCamera().Apply(frame);
        cv::Matx34d p;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                p(r, c) = pose.rotation(r, c);
            }
            p(r, 3) = pose.translation[r];
        }
        return p;
    };
    cv::Mat onePass;
    cv::triangulatePoints(projection(left), projection(right), leftNormalized, rightNormalized, onePass);
    ASSERT_EQ(onePass.type(), CV_32F);
    const std::vector<cv::Vec3f> expected = Kor::Testing::DividedByW(onePass);

    // Left over from a larger set of matches, then from this one.
    std::vector<cv::Vec3f> points(49999, cv::Vec3f(7, 7, 7));
    for (const int processors : {1, 2, 3, 8, 13}) {
        const Kor::Testing::ScopedProcessorCount count(processors);
        // Guards the test itself: if the count did not take effect, the rounds would repeat one
        // split and prove nothing about the others.
        ASSERT_EQ(Kor::BandCount(), static_cast<unsigned>(processors));
        // Made anew in each round, so exactly two texts are expected: one from Triangulate and one
        // from TriangulateInBatches.
        const Kor::Testing::LogCapture log;
        EXPECT_TRUE(SameBits(Triangulate(leftPositions, rightPositions, left, right, frame), onePass))
            << processors << " processors";
        TriangulateInBatches(leftPositions, rightPositions, left, right, frame, points);
        EXPECT_TRUE(SameBits(points, expected)) << processors << " processors";
        EXPECT_EQ(log.Texts(), std::vector<std::string>(2, "Triangulate 10009 points "));
    }
}

} // namespace
