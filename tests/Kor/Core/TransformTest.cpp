/*
 * Checks the rotation helpers, the rigid transform built on them, and the text and JSON forms of a
 * pose. Results that go through trigonometry are compared within small tolerances, while
 * identities, equality and text are compared exactly. Where possible a result is held against an
 * independent calculation, such as transforming a point in two steps, or against a round trip back
 * to the input.
 */
#include <cmath>
#include <sstream>

#include <opencv2/core.hpp>
#include <gtest/gtest.h>

#include "Kor/Core/Pose.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"

namespace {

using Kor::RigidTransform;

// The largest absolute difference between matching elements, so one wrong element cannot be
// averaged away.
double Distance(const cv::Matx33d& a, const cv::Matx33d& b) {
    return cv::norm(a - b, cv::NORM_INF);
}

// Spells out the convention the tests rely on: rotate first, then translate.
cv::Vec3d Transform(const RigidTransform& t, const cv::Vec3d& p) {
    return t.rotation * p + t.translation;
}

TEST(RigidTransform, IdentityCompositionAndInverse) {
    const RigidTransform identity;
    EXPECT_EQ(identity, RigidTransform(cv::Matx33d::eye(), cv::Vec3d(0, 0, 0)));
    // Two vectors select the constructor that takes a rotation vector; a zero vector must give
    // exactly the identity matrix.
    EXPECT_EQ(identity, RigidTransform(cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0)));
    EXPECT_EQ(identity.Invert(), identity);

    const RigidTransform a(cv::Vec3d(0.3, -0.1, 0.7), cv::Vec3d(1, 2, 3));
    const RigidTransform b(Kor::RotateAxesYXZ(10, 20, 30), cv::Vec3d(-4, 5, 0.5));
    const cv::Vec3d p(0.25, -8, 13);
    // a.Apply(b) acts on a point as b first and a second. Swapping the two would give a different
    // point here.
    EXPECT_LT(cv::norm(Transform(a.Apply(b), p) - Transform(a, Transform(b, p))), 1e-12);
    const RigidTransform roundTrip = a.Apply(a.Invert());
    EXPECT_LT(Distance(roundTrip.rotation, cv::Matx33d::eye()), 1e-12);
    EXPECT_LT(cv::norm(roundTrip.translation), 1e-12);
}

TEST(RigidTransform, EqualityIsExact) {
    RigidTransform withNan;
    withNan.rotation(1, 2) = std::nan("");
    // NaN is unequal to itself, so a transform containing one does not even equal itself. A
    // comparison of raw bytes would get both this case and the negative zero below wrong.
    EXPECT_FALSE(withNan == withNan);
    RigidTransform negativeZero;
    negativeZero.translation[0] = -0.0;
    EXPECT_EQ(negativeZero, RigidTransform());
    RigidTransform moved;
    moved.translation[2] = 1e-300;
    EXPECT_NE(moved, RigidTransform());
}

TEST(RigidTransform, TextForm) {
    std::ostringstream text;
    text << RigidTransform(cv::Matx33d::eye(), cv::Vec3d(1, 2, 3));
    EXPECT_EQ(text.str(), "[1, 0, 0;\n 0, 1, 0;\n 0, 0, 1]\n[1, 2, 3]");
}

TEST(Rotation, AxisRotationsFollowTheRightHandRule) {
    const cv::Vec3d x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    EXPECT_LT(cv::norm(Kor::RotateAxisZ(90) * x - y), 1e-15);
    EXPECT_LT(cv::norm(Kor::RotateAxisX(90) * y - z), 1e-15);
    EXPECT_LT(cv::norm(Kor::RotateAxisY(90) * z - x), 1e-15);
    // The matrix product is Y * X * Z, so a column vector is turned about z first and about y
    // last.
    EXPECT_LT(Distance(Kor::RotateAxesYXZ(30, 20, 10),
                       Kor::RotateAxisY(30) * Kor::RotateAxisX(20) * Kor::RotateAxisZ(10)),
              1e-15);
}

TEST(Rotation, AnglesYXZRoundTripIncludingGimbalLock) {
    struct Case {
        double y, x, z;        // angles given
        double ey, ex, ez;     // angles expected back
    };
    // At x = ±90 the y and z axes line up, so z is reported as 0 and y takes over the whole turn:
    // 30 - 10 = 20 at +90, and 30 + 10 = 40 at -90.
    const Case cases[] = {
        {30, 20, 10, 30, 20, 10},
        {-170, -45, 120, -170, -45, 120},
        {0, 0, 0, 0, 0, 0},
        {30, 90, 10, 20, 90, 0},    // at +90 only y - z is determined
        {30, -90, 10, 40, -90, 0},  // at -90 only y + z
    };
    for (const Case& c : cases) {
        double y, x, z;
        Kor::GetRotationAnglesYXZ(y, x, z, Kor::RotateAxesYXZ(c.y, c.x, c.z));
        EXPECT_NEAR(y, c.ey, 1e-6) << c.y << " " << c.x << " " << c.z;
        EXPECT_NEAR(x, c.ex, 1e-6) << c.y << " " << c.x << " " << c.z;
        EXPECT_NEAR(z, c.ez, 1e-6) << c.y << " " << c.x << " " << c.z;
        // Holds in the locked cases too: the angles differ from those given, but they describe the
        // same rotation.
        EXPECT_LT(Distance(Kor::RotateAxesYXZ(y, x, z), Kor::RotateAxesYXZ(c.y, c.x, c.z)), 1e-9);
    }
}

TEST(Rotation, RodriguesRoundTrip) {
    const cv::Vec3d vector(0.2, -0.5, 1.1);
    EXPECT_LT(cv::norm(Kor::RotationVector(Kor::RotationMatrix(vector)) - vector), 1e-12);
    EXPECT_EQ(Kor::RotationMatrix(cv::Vec3d(0, 0, 0)), cv::Matx33d::eye());
    EXPECT_EQ(Kor::RotationVector(cv::Matx33d::eye()), cv::Vec3d(0, 0, 0));
    // Rotation vectors are in radians and the axis functions in degrees, so pi / 2 about z must
    // match 90.
    EXPECT_LT(Distance(Kor::RotationMatrix(cv::Vec3d(0, 0, M_PI / 2)), Kor::RotateAxisZ(90)), 1e-12);
}

TEST(Rotation, IsRotationMatrix) {
    // Its rows are orthonormal but its determinant is -1, so |det - 1| is 2. A tolerance of 2.0
    // still refuses it, because the deviation has to be strictly below the tolerance.
    const cv::Matx33d reflection(1, 0, 0, 0, 1, 0, 0, 0, -1);
    // The determinant is 1.01 cubed, about 1.0303, which is within 0.2 of 1 but not within 1e-3.
    const cv::Matx33d scaled = cv::Matx33d::eye() * 1.01;
    struct Case {
        cv::Matx33d matrix;
        double tolerance;
        bool expected;
    };
    const Case cases[] = {
        {cv::Matx33d::eye(), 1e-12, true},
        {Kor::RotateAxesYXZ(12, -70, 145), 1e-9, true},
        {reflection, 2.0, false},
        {cv::Matx33d::zeros(), 1.0, false},
        {cv::Matx33d::zeros(), 1.0001, true},  // the squared sum is 0; only |det - 1| decides
        {scaled, 1e-3, false},
        {scaled, 0.2, true},
        {cv::Matx33d(std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1), 10.0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Kor::IsRotationMatrix(c.matrix, c.tolerance), c.expected) << cv::Mat(c.matrix) << " " << c.tolerance;
    }
}

TEST(Pose, TextAndJsonForms) {
    std::ostringstream text;
    text << Kor::Pose();
    EXPECT_EQ(text.str(), "Rotation: [0, 0, 0] Translation: [0, 0, 0]");

    // Parts that are zero are left out of the JSON, so a pose with both parts zero has nothing to
    // write and becomes null.
    EXPECT_TRUE(Kor::json(Kor::Pose()).is_null());
    Kor::Pose pose;
    pose.translation = {1, 2.5, -3};
    EXPECT_EQ(Kor::json(pose).dump(), R"({"translation":[1.0,2.5,-3.0]})");
    pose.rotation = {0, 0, -0.0};
    EXPECT_FALSE(Kor::json(pose).contains("rotation")) << "-0 equals 0";
    pose.rotation = {0.1, 0.2, 0.3};
    const Kor::Pose back = Kor::json(pose).get<Kor::Pose>();
    EXPECT_EQ(back.rotation, pose.rotation);
    EXPECT_EQ(back.translation, pose.translation);

    // Layout that solvers rely on: six contiguous doubles.
    EXPECT_EQ(reinterpret_cast<const double*>(&pose.rotation)[4], 2.5);

    Kor::Pose target;
    target.translation = {9, 9, 9};
    // The rotation has two numbers where three are needed, so reading it throws. The old
    // translation of 9, 9, 9 is already gone by then: a failed read does not leave the target as
    // it was.
    EXPECT_THROW(Kor::from_json(Kor::json::parse(R"({"rotation": [1, 2]})"), target), Kor::json::out_of_range);
    EXPECT_EQ(target.translation, cv::Vec3d(0, 0, 0));
    // JSON that is not an object is accepted without an exception and gives a zero rotation.
    Kor::from_json(Kor::json::array(), target);
    EXPECT_EQ(target.rotation, cv::Vec3d(0, 0, 0));
}

} // namespace
