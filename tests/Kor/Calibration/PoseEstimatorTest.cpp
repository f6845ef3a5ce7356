/*
 * Checks that a pose estimator combines rotation and translation samples by a median per
 * component. Samples are added one at a time and the result can be read between additions.
 * Rotation vectors are first brought onto a common branch, since vectors a full turn apart
 * describe the same rotation.
 */
#include <gtest/gtest.h>

#include "Kor/Calibration/Internal/PoseEstimator.h"
#include "Kor/Core/Exception.h"

namespace {

using Kor::Calibration::Internal::PoseEstimator;

constexpr double twoPi = 6.283185307179586;

TEST(PoseEstimator, ReturnsASingleSampleUnchanged) {
    PoseEstimator estimator;
    // This rotation is longer than half a turn and still comes back without being shortened.
    const cv::Vec3d rotation(0, 0, twoPi - 0.01), translation(1, 2, 3);
    estimator.AddPose(rotation, translation);
    cv::Vec3d r, t;
    estimator.GetPose(r, t);
    EXPECT_EQ(r, rotation);
    EXPECT_EQ(t, translation);
}

TEST(PoseEstimator, TakesTheUpperMedianOfEveryComponent) {
    PoseEstimator estimator;
    estimator.AddPose({0.1, 0.5, -0.2}, {5, -1, 7});
    estimator.AddPose({0.3, 0.2, -0.4}, {4, 2, 9});
    cv::Vec3d r, t;
    estimator.GetPose(r, t);
    // With two samples the larger value wins in each component, so the result can mix samples.
    EXPECT_EQ(r, cv::Vec3d(0.3, 0.5, -0.2));
    EXPECT_EQ(t, cv::Vec3d(5, 2, 9));

    estimator.AddPose({0.2, 0.4, -0.3}, {6, 0, 8});
    estimator.GetPose(r, t);
    EXPECT_EQ(r, cv::Vec3d(0.2, 0.4, -0.3));
    EXPECT_EQ(t, cv::Vec3d(5, 0, 8));
}

TEST(PoseEstimator, MovesRotationsNearAHalfTurnOntoTheBranchOfTheSamplesHeld) {
    PoseEstimator estimator;
    estimator.AddPose({0, 0, 3}, {0, 0, 0});
    estimator.AddPose({0, 0, -3}, {1, 1, 1});
    cv::Vec3d r, t;
    estimator.GetPose(r, t);
    // -3 is stored as 2 * pi - 3, about 3.283, the same rotation but close to 3.
    EXPECT_DOUBLE_EQ(r[2], twoPi - 3);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(t, cv::Vec3d(1, 1, 1));

    // A zero rotation has no other branch and is stored as it is.
    estimator.AddPose({0, 0, 0}, {-9, -9, -9});
    estimator.AddPose({0, 0, 0}, {-9, -9, -9});
    estimator.GetPose(r, t);
    // The sorted z values are 0, 0, 3 and 3.283, and the upper middle one is 3.
    EXPECT_EQ(r, cv::Vec3d(0, 0, 3));
    EXPECT_EQ(t, cv::Vec3d(0, 0, 0));
}

TEST(PoseEstimator, RefusesToAverageNothing) {
    PoseEstimator estimator;
    EXPECT_TRUE(estimator.Empty());
    cv::Vec3d r(1, 2, 3), t(4, 5, 6);
    try {
        estimator.GetPose(r, t);
        ADD_FAILURE();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Assertion failed: !Empty()");
    }
    EXPECT_EQ(r, cv::Vec3d(1, 2, 3));
    EXPECT_EQ(t, cv::Vec3d(4, 5, 6));
}

} // namespace
