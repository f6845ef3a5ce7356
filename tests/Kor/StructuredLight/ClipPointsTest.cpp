/*
 * Checks the clipping of point lists by cubes, cylinders and spheres in any pose. A region is a
 * matrix that carries world points into a unit volume plus a type that says whether the points
 * inside or outside are removed. ClipPoints applies one region to a whole list and updates a
 * vector of keep flags, so several regions combine by calling it in turn on the same flags.
 * KeptByAll answers the same question for one point and a list of regions, and both ways must
 * agree.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Rotation.h"
#include "Kor/StructuredLight/ClipPoints.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::StructuredLight::ClipPoints;
using Kor::StructuredLight::ClipType;
using Kor::StructuredLight::KeptByAll;
using Kor::StructuredLight::PointClippingParameters;
using Kor::StructuredLight::PointClippingTransform;
using Kor::Testing::ThrownMessage;

// Starts from an empty flag vector, which ClipPoints fills with true for each point before
// clipping, so the result shows the effect of this one region.
std::vector<bool> Kept(const std::vector<cv::Vec3f>& points, const cv::Matx44f& transform, ClipType type) {
    std::vector<bool> keep;
    ClipPoints(keep, points, transform, type);
    return keep;
}

struct PointCase {
    const char* name;
    ClipType type;
    cv::Vec3f point;
    bool kept;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const PointCase& c, std::ostream* stream) { *stream << c.name; }

class UnitVolumes : public ::testing::TestWithParam<PointCase> {};

// Boundaries are inclusive: a point on a face, the mantle or the sphere is inside.
TEST_P(UnitVolumes, DecideByTheInclusiveUnitTests) {
    const PointCase& c = GetParam();
    // With the identity matrix the point is already in unit coordinates: the cube reaches from -1
    // to 1 on each axis, and the cylinder stands along z.
    EXPECT_EQ(Kept({c.point}, cv::Matx44f::eye(), c.type), std::vector<bool>{c.kept});
}

// An Outside type removes what lies outside and keeps the rest; an Inside type does the reverse.
// Sphere cases go by the sum of squares: (0.7, 0.7, 0.2) gives 1.02, just outside, so InsideSphere
// keeps it. For the cylinder, (0.5, -0.5, -1) lies within the radius and exactly on the end cap,
// so it counts as inside and is removed.
INSTANTIATE_TEST_SUITE_P(
    Points, UnitVolumes,
    ::testing::Values(PointCase{"CubeFaceKeptOutside", ClipType::OutsideCube, {1, 0.3f, -1}, true},
                      PointCase{"CubeFaceRemovedInside", ClipType::InsideCube, {1, 0.3f, -1}, false},
                      PointCase{"BeyondCubeFace", ClipType::OutsideCube, {0, 0, 1.01f}, false},
                      PointCase{"BeyondCubeFaceKeptInside", ClipType::InsideCube, {0, 0, 1.01f}, true},
                      PointCase{"SphereSurface", ClipType::OutsideSphere, {1, 0, 0}, true},
                      PointCase{"CubeCornerOutsideSphere", ClipType::OutsideSphere, {1, 0.5f, 0}, false},
                      PointCase{"CubeCornerKeptByInsideSphere", ClipType::InsideSphere, {0.7f, 0.7f, 0.2f}, true},
                      PointCase{"SphereCentreRemovedInside", ClipType::InsideSphere, {0, 0, 0}, false},
                      PointCase{"CylinderRim", ClipType::OutsideCylinder, {0, 1, 1}, true},
                      PointCase{"AboveCylinder", ClipType::OutsideCylinder, {0, 1, 1.5f}, false},
                      PointCase{"BesideCylinder", ClipType::OutsideCylinder, {1, 1, 0}, false},
                      PointCase{"InsideCylinderRemoved", ClipType::InsideCylinder, {0.5f, -0.5f, -1}, false},
                      PointCase{"BesideCylinderKept", ClipType::InsideCylinder, {1, 1, 0}, true}),
    [](const ::testing::TestParamInfo<PointCase>& info) { return info.param.name; });

// Regions in arbitrary poses: points placed inside and outside each unit volume and carried to
// the world by the volume-to-world map must come back to the same side through the clipping
// matrix, for each of the 6 types.
TEST(ClipPoints, PosedRegionsKeepTheRightSide) {
    // The fixed seed makes every run use the same poses and points, so a failure can be repeated.
    cv::RNG random(7);
    // The order matters: the loop below derives the shape from t % 3 and the side to remove from t
    // >= 3.
    const std::vector<ClipType> types = {ClipType::OutsideCube,   ClipType::OutsideCylinder, ClipType::OutsideSphere,
                                         ClipType::InsideCube,    ClipType::InsideCylinder,  ClipType::InsideSphere};
    for (int pose = 0; pose < 20; ++pose) {
        const cv::Matx33d rotation =
            Kor::RotateAxesYXZ(random.uniform(-180.0, 180.0), random.uniform(-90.0, 90.0), random.uniform(-180.0, 180.0));
        const cv::Vec3d half(random.uniform(1.0, 300.0), random.uniform(1.0, 300.0), random.uniform(1.0, 300.0));
        const cv::Vec3d centre(random.uniform(-500.0, 500.0), random.uniform(-500.0, 500.0), random.uniform(0.0, 900.0));
        const cv::Matx44f transform = PointClippingTransform(half[0], half[1], half[2], rotation, centre);
        // The forward map, written out independently of the matrix under test: scale by the half
        // extents, rotate, then shift to the centre. A unit x of 0.95 with a half extent of 100
        // lands 95 from the centre along the rotated x axis.
        const auto toWorld = [&](const cv::Vec3d& unit) {
            const cv::Vec3d world = rotation * cv::Vec3d(unit[0] * half[0], unit[1] * half[1], unit[2] * half[2]) + centre;
            return cv::Vec3f(world);
        };
        for (int t = 0; t < 6; ++t) {
            const ClipType type = types[t];
            const int shape = t % 3;
            const bool removeInside = t >= 3;
            std::vector<cv::Vec3f> points;
            std::vector<bool> expected;
            for (int k = 0; k < 50; ++k) {
                // A direction on the shape's boundary, then a point 5% inside or outside of it.
                cv::Vec3d unit(random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0), random.uniform(-1.0, 1.0));
                if (shape == 0) {
                    // Dividing by the largest component puts the point on a cube face: (0.5,
                    // -0.25, 0.1) becomes (1, -0.5, 0.2).
                    unit /= std::max({std::abs(unit[0]), std::abs(unit[1]), std::abs(unit[2])});
                } else if (shape == 1) {
                    const double radial = std::hypot(unit[0], unit[1]);
                    // Whichever of radius and height is larger becomes 1, so the point lies on the
                    // mantle or on an end cap: (0.3, 0.4, 0.2) has radius 0.5 and becomes (0.6,
                    // 0.8, 0.4).
                    unit /= std::max(radial, std::abs(unit[2]));
                } else {
                    unit /= cv::norm(unit);
                }
                const bool inside = k % 2 == 0;
                // The half extents are at least 1, so 5% keeps a point about 0.05 or more from the
                // boundary. Single precision resolves roughly 0.0001 at these coordinates, so
                // rounding cannot move it across.
                points.push_back(toWorld(unit * (inside ? 0.95 : 1.05)));
                // Inside points survive when the outside is removed, and outside points when the
                // inside is removed, which is exactly when the two flags differ.
                expected.push_back(inside != removeInside);
            }
            EXPECT_EQ(Kept(points, transform, type), expected) << "pose " << pose << ", type " << t;
        }
    }
}

TEST(ClipPoints, ExtentsAreMeasuredAlongTheFrameAndMaySwap) {
    const Kor::RigidTransform frame(Kor::RotateAxesYXZ(30, -20, 75), cv::Vec3d(10, -40, 300));
    const cv::Matx44d ordered = PointClippingTransform(-10, 30, 5, 25, 100, 160, frame);
    const cv::Matx44d swapped = PointClippingTransform(30, -10, 25, 5, 160, 100, frame);
    // The same volume: the matrices differ only in the signs of the rows of swapped axes.
    // Corners just inside (a posed corner is not exact in single precision), the centre, and
    // points just beyond a face.
    const std::vector<cv::Vec3d> local = {
        {-9.99, 5.01, 100.01}, {29.99, 24.99, 159.99}, {10, 15, 130}, {30.01, 15, 130}, {10, 4.99, 130}};
    std::vector<cv::Vec3f> points;
    for (const cv::Vec3d& p : local) {
        points.emplace_back(frame.rotation * p + frame.translation);
    }
    const std::vector<bool> expected = {true, true, true, false, false};
    EXPECT_EQ(Kept(points, ordered, ClipType::OutsideCube), expected);
    EXPECT_EQ(Kept(points, swapped, ClipType::OutsideCube), expected);
    // The parameter object built from the same extents and frame must carry an equivalent matrix
    // and the type unchanged.
    const PointClippingParameters parameters(ClipType::OutsideCube, -10, 30, 5, 25, 100, 160, frame);
    EXPECT_EQ(Kept(points, parameters.transform, parameters.type), expected);
}

// A region of zero size is an empty volume: an inside-region removes nothing and an
// outside-region everything, wherever the points are.
TEST(ClipPoints, DegenerateRegionsAreEmpty) {
    // The z extent is zero, and one flat axis is enough to make the whole matrix zero instead of
    // dividing by zero.
    const cv::Matx44d flat = PointClippingTransform(0, 10, -5, 5, 0, 0, Kor::RigidTransform());
    EXPECT_EQ(flat, cv::Matx44d::zeros());
    // The zero matrix sends each of these to (0, 0, 0, 0), where a bare |x| <= w would hold. The
    // first two even lie on the flat region, yet all three must count as outside.
    const std::vector<cv::Vec3f> points = {{0, 0, 0}, {5, 0, 0}, {1000, 1000, 1000}};
    for (ClipType type : {ClipType::InsideCube, ClipType::InsideCylinder, ClipType::InsideSphere}) {
        EXPECT_EQ(Kept(points, flat, type), std::vector<bool>(3, true)) << static_cast<int>(type);
    }
    for (ClipType type : {ClipType::OutsideCube, ClipType::OutsideCylinder, ClipType::OutsideSphere}) {
        EXPECT_EQ(Kept(points, flat, type), std::vector<bool>(3, false)) << static_cast<int>(type);
    }
}

TEST(ClipPoints, SuccessiveRegionsOnlyEverRemove) {
    // Traced: point 0 passes the cube but lies in the sphere; point 1 has a squared length of 2.43
    // and survives both; point 2 is beyond the cube. Point 3 would pass both regions, so only its
    // initial false keeps it out.
    const std::vector<cv::Vec3f> points = {{0, 0, 0}, {0.9f, 0.9f, 0.9f}, {2, 0, 0}, {0.95f, 0.95f, 0}};
    std::vector<bool> keep = {true, true, true, false};
    ClipPoints(keep, points, cv::Matx44f::eye(), ClipType::OutsideCube);
    ClipPoints(keep, points, cv::Matx44f::eye(), ClipType::InsideSphere);
    // Inside the cube but outside the inscribed sphere; point 3 stays removed whatever the region.
    EXPECT_EQ(keep, (std::vector<bool>{false, true, false, false}));

    // One flag for four points is no error: the vector is brought to the length of the list. Only
    // point 2, at x = 2, lies outside the cube and is kept.
    std::vector<bool> wrongLength = {false};
    ClipPoints(wrongLength, points, cv::Matx44f::eye(), ClipType::InsideCube);
    EXPECT_EQ(wrongLength, (std::vector<bool>{false, false, true, false}));
}

// Deciding point by point gives the flags of the passes over the whole list, region after region:
// over posed, overlapping and degenerate regions of every type, with points on and around their
// boundaries.
TEST(ClipPoints, PointByPointGivesTheFlagsOfThePasses) {
    const Kor::RigidTransform posed(Kor::RotateAxesYXZ(30, -10, 15), cv::Vec3d(1, -2, 0.5));
    // The cylinder with z extents 0 and 0 is degenerate and must remove nothing in either way of
    // deciding.
    const std::vector<PointClippingParameters> regions = {
        {ClipType::OutsideCube, -4, 4, -3, 5, -4, 4, posed},
        {ClipType::OutsideCylinder, -3.5, 3.5, -3.5, 3.5, -5, 5, Kor::RigidTransform()},
        {ClipType::InsideSphere, -1, 1, -1, 1, -1, 1, posed},
        {ClipType::InsideCube, 2, 3, 2, 3, -1, 1, Kor::RigidTransform()},
        {ClipType::InsideCylinder, -0.5, 0.5, 1, 2, 0, 0, Kor::RigidTransform()},
        {ClipType::OutsideSphere, -6, 6, -6, 6, -6, 6, Kor::RigidTransform()}};
    std::vector<cv::Vec3f> points;
    // The steps are exact in binary, so the loops reach their end values without drift and some
    // points fall exactly on faces of the unposed regions. The grid has 41 x 21 x 13 = 11193
    // points.
    for (float x = -5; x <= 5; x += 0.25f) {
        for (float y = -5; y <= 5; y += 0.5f) {
            for (float z = -4.5f; z <= 4.5f; z += 0.75f) {
                points.emplace_back(x, y, z);
            }
        }
    }
    std::vector<bool> keep;
    for (const PointClippingParameters& region : regions) {
        ClipPoints(keep, points, region.transform, region.type);
    }
    // Both outcomes must be well represented; if nearly all points were kept or removed, the
    // comparison below would say little.
    ASSERT_GT(std::count(keep.begin(), keep.end(), true), 100);
    ASSERT_GT(std::count(keep.begin(), keep.end(), false), 100);
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(KeptByAll(points[i], regions), keep[i]) << points[i];
    }
    // Without regions nothing can remove a point, however far away it is.
    EXPECT_TRUE(KeptByAll({1e30f, 0, 0}, {}));
    const std::vector<PointClippingParameters> unknown = {{static_cast<ClipType>(6), cv::Matx44d::eye()}};
    EXPECT_EQ(ThrownMessage([&] { KeptByAll({0, 0, 0}, unknown); }), "Unhandled point clipping type.");
}

TEST(ClipPoints, HomogeneousPointsScaleTheVolume) {
    std::vector<bool> keep;
    // A point is judged by its coordinates relative to w: 1.9 / 2 = 0.95 is inside and 2.1 / 2 =
    // 1.05 outside. With w = 0 the volume shrinks to nothing, so 0.5 is outside.
    ClipPoints(keep, std::vector<cv::Vec4f>{{1.9f, 0, 0, 2}, {2.1f, 0, 0, 2}, {0.5f, 0, 0, 0}}, cv::Matx44f::eye(),
               ClipType::OutsideCube);
    EXPECT_EQ(keep, (std::vector<bool>{true, false, false}));
}

TEST(ClipPoints, RefusesUnknownTypesAfterSizingTheFlags) {
    for (int value : {6, 9, -1}) {
        std::vector<bool> keep;
        EXPECT_EQ(ThrownMessage([&] {
                      ClipPoints(keep, {cv::Vec3f(0, 0, 0), cv::Vec3f(1, 1, 1)}, cv::Matx44f::eye(),
                                 static_cast<ClipType>(value));
                  }),
                  "Unhandled point clipping type.")
            << value;
        // The flags are sized and set to true before the type is looked at, so after the exception
        // the caller holds one true flag per point.
        EXPECT_EQ(keep, std::vector<bool>(2, true));
    }
}

} // namespace
