/*
 * Checks the recovery of a turntable's axis from two poses of a card standing on it, and the shift
 * of the turntable origin onto the card's resting edge. The first tests build the second pose by
 * turning the first one by a known angle, so the recovered angle and frame can be compared with
 * what was put in. The centre test takes a turntable pose and a card pose together and expects
 * both to change in step, or neither. Rotation vectors are in radians here, while the RotateAxis
 * functions take degrees.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Calibration/Internal/CardToCamera.h"
#include "Kor/Calibration/Internal/RecoverTurntable.h"
#include "Kor/Calibration/Internal/RecoverTurntableCenter.h"
#include "Kor/Core/Rotation.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::RigidTransform;
using Kor::Calibration::Internal::ObjectToTurntableTransform;
using Kor::Calibration::Internal::RecoverTurntable;
using Kor::Calibration::Internal::RecoverTurntableCenter;

constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180;

// A turn by the angle about the world line through the point along the axis.
RigidTransform TurnAbout(const cv::Vec3d& point, const cv::Vec3d& axis, double radians) {
    // The axis may have any length but zero: it is scaled so that its length is the angle, which
    // is the form a rotation vector needs.
    const cv::Matx33d R = Kor::RotationMatrix(axis * (radians / cv::norm(axis)));
    // This translation keeps the point where it is, since R * point + (point - R * point) = point.
    // A bare rotation would turn about the world origin instead.
    return RigidTransform(R, point - R * point);
}

// The third coordinate, 7, returns in the first test as the height of the recovered turntable
// origin.
const RigidTransform someCard(cv::Vec3d(0.3, -0.2, 0.4), cv::Vec3d(3, 0.5, 7));

void ExpectNear(const cv::Matx33d& a, const cv::Matx33d& b, double tolerance) {
    // The nine values are stored row by row, so a failure at element 5 means row 1, column 2.
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(a.val[i], b.val[i], tolerance) << "element " << i;
    }
}

void ExpectNear(const cv::Vec3d& a, const cv::Vec3d& b, double tolerance) {
    // The bound is on the distance between the points, not on each coordinate, and it is strict: a
    // tolerance of zero would fail even for equal vectors.
    EXPECT_LT(cv::norm(a - b), tolerance) << a << " against " << b;
}

TEST(RecoverTurntable, FindsTheTurnAxisAndTheAxisPointAtTheFirstCardHeight) {
    struct Case {
        const char* name;
        bool reverse;
        double angle;
        cv::Matx33d frame;
    };
    // Both rows describe one and the same motion: a turn by -90 degrees about the axis pointing
    // down equals a turn by +90 degrees about the axis pointing up.
    const Case cases[] = {
        {"forward", false, pi / 2, cv::Matx33d::eye()},
        {"reversed: the axis points down", true, -pi / 2, cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1)},
    };
    // The turn is about the vertical line through x = 1, y = 0, so the card origin goes from (3,
    // 0.5, 7) to (0.5, 2, 7).
    const RigidTransform to = TurnAbout({1, 0, 0}, {0, 0, 1}, pi / 2).Apply(someCard);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double angle = 0;
        RigidTransform turntable;
        ASSERT_TRUE(RecoverTurntable(angle, turntable, someCard, to, c.reverse));
        EXPECT_NEAR(angle, c.angle, 1e-12);
        ExpectNear(turntable.rotation, c.frame, 1e-12);
        // The motion alone fixes the axis line but no point on it. The expected point is the one
        // level with the first card origin: (1, 0) from the line and 7 from the card.
        ExpectNear(turntable.translation, {1, 0, 7}, 1e-9);
    }
}

TEST(RecoverTurntable, RecoversTheTurntableModelFromAnyTwoCaptures) {
    // C = T · Rz(φ) · O for a tilted turntable; the recovered frame must have T's axis, an origin
    // on T's axis, and reproduce the second card pose from the first.
    const RigidTransform T(cv::Vec3d(-30 * degree, 10 * degree, 5 * degree), cv::Vec3d(20, -40, 500));
    const RigidTransform O(cv::Vec3d(-80 * degree, 3 * degree, 20 * degree), cv::Vec3d(-60, 25, 0));
    // The differences are 15, 90, 175, 167 and 3 degrees, inside the accepted range and all
    // positive. With a falling pair the recovered axis would be the opposite of T's and the checks
    // below would fail.
    const double turns[][2] = {{-60, -45}, {0, 90}, {10, 185}, {-170, -3}, {30, 33}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(std::to_string(turn[0]) + " to " + std::to_string(turn[1]));
        const RigidTransform from = T.Apply(RigidTransform(Kor::RotateAxisZ(turn[0]), {})).Apply(O);
        const RigidTransform to = T.Apply(RigidTransform(Kor::RotateAxisZ(turn[1]), {})).Apply(O);
        double angle = 0;
        RigidTransform turntable;
        ASSERT_TRUE(RecoverTurntable(angle, turntable, from, to, false));
        EXPECT_NEAR(angle, (turn[1] - turn[0]) * degree, 1e-9);
        // The third column of the rotation is the turntable's z axis in world coordinates, which
        // is the turn axis. The other two columns are not compared with T's, as the poses do not
        // fix where the zero angle lies.
        const cv::Vec3d axis(turntable.rotation(0, 2), turntable.rotation(1, 2), turntable.rotation(2, 2));
        ExpectNear(axis, {T.rotation(0, 2), T.rotation(1, 2), T.rotation(2, 2)}, 1e-9);
        // Expressed in T's own frame, an origin on T's axis has x and y of zero. Its z is left
        // unchecked because it depends on the height of the first card origin.
        const cv::Vec3d offset = T.Invert().Apply(turntable).translation;
        EXPECT_NEAR(offset[0], 0, 1e-6);
        EXPECT_NEAR(offset[1], 0, 1e-6);

        const RigidTransform onTurntable = ObjectToTurntableTransform(turntable, from);
        // The comparison is exact: the height has to be set to zero, not merely come out small
        // from the arithmetic.
        EXPECT_EQ(onTurntable.translation[2], 0.0);
        // The recovered angle is in radians and RotateAxisZ takes degrees, hence the division.
        const RigidTransform predicted =
            turntable.Apply(RigidTransform(Kor::RotateAxisZ(angle / degree), {})).Apply(onTurntable);
        ExpectNear(predicted.rotation, to.rotation, 1e-9);
        // The card origin was put into the turntable plane, which holds the first card origin.
        ExpectNear(predicted.translation, to.translation, 1e-6);
    }
}

TEST(RecoverTurntable, RefusesTurnsOutsideTwoTo178DegreesAndLeavesTheOutputs) {
    struct Case {
        const char* name;
        double degrees;
        bool accepted;
    };
    // The limits are probed a thousandth of a degree to either side. No turn leaves the axis
    // undefined, and near a half turn its direction becomes ambiguous, as both directions give the
    // same motion.
    const Case cases[] = {
        {"no turn", 0, false},          {"just below 2 degrees", 1.999, false},
        {"just above 2 degrees", 2.001, true}, {"just below 178 degrees", 177.999, true},
        {"just above 178 degrees", 178.001, false}, {"half turn", 180, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RigidTransform to = TurnAbout({5, 1, 0}, {0.1, 1, 0.2}, c.degrees * degree).Apply(someCard);
        // The outputs start with values that no accepted turn would give, so that a write before a
        // refusal shows up in the exact comparisons below.
        double angle = -7;
        RigidTransform turntable(cv::Vec3d(0.1, 0.2, 0.3), cv::Vec3d(4, 5, 6));
        const RigidTransform before = turntable;
        EXPECT_EQ(RecoverTurntable(angle, turntable, someCard, to, false), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(angle, -7);
            EXPECT_EQ(turntable, before);
        } else {
            EXPECT_NEAR(angle, c.degrees * degree, 1e-9);
        }
    }
}

TEST(RecoverTurntable, SwappedCapturesGiveTheSameAngleAboutTheOppositeAxis) {
    const RigidTransform to = TurnAbout({1, 2, 3}, {0.3, -0.2, 1}, 40 * degree).Apply(someCard);
    double forward = 0, backward = 0;
    RigidTransform forwardFrame, backwardFrame;
    ASSERT_TRUE(RecoverTurntable(forward, forwardFrame, someCard, to, false));
    ASSERT_TRUE(RecoverTurntable(backward, backwardFrame, to, someCard, false));
    EXPECT_NEAR(forward, 40 * degree, 1e-12);
    EXPECT_NEAR(backward, 40 * degree, 1e-12);
    // Only the third column, the turn axis, is expected to flip. Undoing a turn of 40 degrees is
    // again a turn of 40 degrees, seen from the other end of the axis.
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(forwardFrame.rotation(row, 2), -backwardFrame.rotation(row, 2), 1e-12);
    }
}

// A turntable tilted towards the cameras, and a card on it rotated as the case says.
struct Placement {
    const char* name;
    cv::Matx33d card;        // card to turntable rotation
    double shift;            // expected lift of the card; NaN when refused
    std::string message;     // expected refusal
};

// The edges' positions in card coordinates, so the card origin lies 10 inside the left and top
// edges. The distances from the origin to the four edges are 10, 230, 10 and 195.
constexpr double left = -10, right = 230, top = -10, bottom = 195;
const std::string tooFlat = "The calibration card is lying too flat on the turntable.  Place the calibration card at a "
                            "minium angle of 45 degrees with the turntable.";
const std::string notAligned = "The calibration card's edge is not well aligned with the turntable surface.  Place the "
                               "calibration card so that one of the card's edges is aligned with the turntable surface.";

TEST(RecoverTurntableCenter, MovesTheOriginOntoTheRestingEdgeOrRefusesTheCardPlacement) {
    // Upright: the card's y axis (towards its bottom edge) points down the turntable axis.
    const cv::Matx33d upright = Kor::RotateAxisX(-90);
    // Fills the lift of refused placements. It is not compared, because the loop leaves such a row
    // before it reads the shift.
    const double nan = std::nan("");
    // The lift is the resting edge's distance from the card origin, measured along the turntable
    // axis: 195 when upright, 195 * sin(31°) = 100.43 when leaning back, 195 * cos(1°) = 194.97
    // when turned by a degree. The rows put the limit for the lean between 29 and 31 degrees and
    // the one for alignment between 1 and 5.
    const Placement cases[] = {
        {"on its bottom edge", upright, bottom, ""},
        {"upside down, on its top edge", Kor::RotateAxisX(90), -top, ""},
        {"on its left edge", upright * Kor::RotateAxisZ(-90), -left, ""},
        {"on its right edge", upright * Kor::RotateAxisZ(90), right, ""},
        {"leaning back, normal 31 degrees from the axis", Kor::RotateAxisX(-31), bottom * std::sin(31 * degree), ""},
        {"leaning back, normal 29 degrees from the axis", Kor::RotateAxisX(-29), nan, tooFlat},
        {"lying flat", cv::Matx33d::eye(), nan, tooFlat},
        {"turned 1 degree about its normal", upright * Kor::RotateAxisZ(1), bottom * std::cos(1 * degree), ""},
        {"turned 5 degrees about its normal", upright * Kor::RotateAxisZ(5), nan, notAligned},
        {"on a corner", upright * Kor::RotateAxisZ(45), nan, notAligned},
    };
    const Kor::Pose turntable{{-60 * degree, 0, 0}, {10, 20, 500}};
    for (const Placement& c : cases) {
        SCOPED_TRACE(c.name);
        // Both poses are changed in place by the call, so each row starts from fresh copies.
        Kor::Pose turntablePose = turntable;
        Kor::Pose cardPose{Kor::RotationVector(c.card), {-50, 30, 0}};
        const Kor::Pose cardBefore = cardPose;
        const std::string message = Kor::Testing::ThrownMessage(
            [&] { RecoverTurntableCenter(turntablePose, cardPose, left, right, top, bottom); });
        // A refusal must leave both poses exactly as they were, so that the caller can go on with
        // them.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(turntablePose.rotation, turntable.rotation);
            EXPECT_EQ(turntablePose.translation, turntable.translation);
            EXPECT_EQ(cardPose.translation, cardBefore.translation);
            continue;
        }
        ASSERT_EQ(message, "no exception");
        // The card's z starts at zero, so its new value is the lift itself.
        EXPECT_NEAR(cardPose.translation[2], c.shift, 1e-9);
        EXPECT_EQ(cardPose.rotation, cardBefore.rotation);
        EXPECT_EQ(turntablePose.rotation, turntable.rotation);
        // Every capture's card pose is the same before and after the shift.
        for (double angle : {0.0, 75.0, 250.0}) {
            // Raising the card along the turn axis is cancelled by lowering the turntable origin
            // by as much. Both shifts lie on the axis, so they cancel at every angle; three angles
            // are enough to show a shift that left the axis.
            const RigidTransform before = Kor::Calibration::Internal::TurntableCardToWorld(turntable, cardBefore, angle);
            const RigidTransform after = Kor::Calibration::Internal::TurntableCardToWorld(turntablePose, cardPose, angle);
            ExpectNear(after.rotation, before.rotation, 1e-12);
            ExpectNear(after.translation, before.translation, 1e-9);
        }
    }
}

} // namespace
