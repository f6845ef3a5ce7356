#include <cmath>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Scan/Turntable.h"

namespace Kor::Sorn {
namespace {

cv::Vec3d Map(const RigidTransform& transform, const cv::Vec3d& point) {
    return transform.rotation * point + transform.translation;
}

cv::Vec3d Map(const cv::Matx44d& matrix, const cv::Vec3d& point) {
    const cv::Vec4d mapped = matrix * cv::Vec4d(point[0], point[1], point[2], 1);
    return {mapped[0], mapped[1], mapped[2]};
}

// A table whose axis leans away from the world's z axis and whose centre is off the origin.
Turntable TiltedTurntable() {
    return Turntable{{0.4, -0.3, 0.2}, {15, -40, 520}};
}

cv::Vec3d Axis(const Turntable& turntable) {
    const cv::Matx33d R = RotationMatrix(turntable.rotation);
    return {R(0, 2), R(1, 2), R(2, 2)};
}

TEST(TurntableTest, ObjectToWorldTurnsBackAboutTheTableAxis) {
    struct Case {
        const char* name;
        Turntable turntable;
        double angle;
        cv::Vec3d point;
        cv::Vec3d expected;
    };
    const Turntable tilted = TiltedTurntable();
    const cv::Vec3d onAxis = tilted.translation + 70.0 * Axis(tilted);
    const Case cases[] = {
        {"a quarter turn of a table in the world frame", Turntable{}, 90, {1, 0, 0}, {0, -1, 0}},
        {"a turn by -90 goes the other way", Turntable{}, -90, {1, 0, 0}, {0, 1, 0}},
        {"angle 0 leaves points in place", tilted, 0, {3, 4, 5}, {3, 4, 5}},
        {"a full turn leaves points in place", tilted, 360, {3, 4, 5}, {3, 4, 5}},
        {"points on the axis stay", tilted, 137, onAxis, onAxis},
        {"the table centre stays", tilted, -33, tilted.translation, tilted.translation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Vec3d mapped = Map(c.turntable.ObjectToWorld(c.angle), c.point);
        EXPECT_LT(cv::norm(mapped - c.expected), 1e-9);
    }
}

// What a capture at angle a shows is the object turned by a; ObjectToWorld(a) undoes exactly
// that turn, and turns compose by adding their angles.
TEST(TurntableTest, ObjectToWorldUndoesTheTurnOfTheTable) {
    const Turntable turntable = TiltedTurntable();
    const cv::Vec3d point(30, 20, 480);
    const cv::Vec3d axis = Axis(turntable);
    const double angle = 75;
    // Rodrigues' formula: the point turned by +angle about the axis through the centre.
    const cv::Vec3d v = point - turntable.translation;
    const double c = std::cos(angle * M_PI / 180), s = std::sin(angle * M_PI / 180);
    const cv::Vec3d turned = turntable.translation + v * c + axis.cross(v) * s + axis * axis.dot(v) * (1 - c);

    EXPECT_LT(cv::norm(Map(turntable.ObjectToWorld(angle), turned) - point), 1e-9);
    const RigidTransform composed = turntable.ObjectToWorld(30).Apply(turntable.ObjectToWorld(45));
    EXPECT_LT(cv::norm(Map(composed, turned) - point), 1e-9);
    EXPECT_NEAR(cv::determinant(turntable.ObjectToWorld(angle).rotation), 1.0, 1e-12);
}

TEST(TurntableTest, ClippingVolumeIsTheCylinderAboveTheTable) {
    struct Case {
        const char* name;
        cv::Vec3d point;  // in the table's frame
        cv::Vec3d expected;
    };
    const double radius = 150, minHeight = 10, maxHeight = 410;
    const Case cases[] = {
        {"halfway up the axis is the centre", {0, 0, 210}, {0, 0, 0}},
        {"the rim at the top", {radius, 0, maxHeight}, {1, 0, 1}},
        {"the rim at the bottom on the y side", {0, -radius, minHeight}, {0, -1, -1}},
        {"twice the radius out", {2 * radius, 0, 210}, {2, 0, 0}},
    };
    for (const Turntable& turntable : {Turntable{}, TiltedTurntable()}) {
        const RigidTransform tableToWorld(turntable.rotation, turntable.translation);
        const cv::Matx44d matrix = turntable.PointClippingTransform(radius, minHeight, maxHeight, RigidTransform());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_LT(cv::norm(Map(matrix, Map(tableToWorld, c.point)) - c.expected), 1e-9);
        }
    }
}

// The volume is given in the frame that the transform maps into the world: a point that the
// transform places at the top of the axis maps to the top of the unit cylinder.
TEST(TurntableTest, ClippingVolumeFollowsTheGivenFrame) {
    const Turntable turntable = TiltedTurntable();
    const RigidTransform frame(cv::Vec3d(0.1, 0.7, -0.2), cv::Vec3d(-5, 12, 40));
    const cv::Matx44d matrix = turntable.PointClippingTransform(100, 0, 300, frame);
    const cv::Vec3d topWorld = turntable.translation + 300.0 * Axis(turntable);
    const cv::Vec3d topInFrame = Map(frame.Invert(), topWorld);
    EXPECT_LT(cv::norm(Map(matrix, topInFrame) - cv::Vec3d(0, 0, 1)), 1e-9);
}

TEST(TurntableTest, DegenerateCylindersClipAsEmptyVolumes) {
    struct Case {
        const char* name;
        double radius, minHeight, maxHeight;
    };
    const Case cases[] = {
        {"radius 0", 0, 1, 500},
        {"equal heights", 150, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TiltedTurntable().PointClippingTransform(c.radius, c.minHeight, c.maxHeight, RigidTransform()),
                  cv::Matx44d::zeros());
    }
}

} // namespace
} // namespace Kor::Sorn
