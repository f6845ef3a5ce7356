/*
 * Checks BoundingBox in both modes, aligned to the coordinate axes (true) and oriented (false), on
 * point sets whose box is known. An oriented box may list its axes in another order or with other
 * signs, so the tests compare sorted sizes and use ExpectHolds to see that the points lie inside
 * and the axes are orthonormal. Aligned results from small whole numbers are compared exactly,
 * most oriented ones within 1e-9.
 */
#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/BoundingBox.h"

namespace {

using Kor::Geometry::BoundingBox;

std::vector<Eigen::Vector3d> BoxCorners(const Eigen::Vector3d& size, const Eigen::Matrix3d& rotation,
                                        const Eigen::Vector3d& center) {
    std::vector<Eigen::Vector3d> corners;
    for (int i = 0; i < 8; ++i) {
        // The three bits of i choose the side on x, y and z. For example i = 5, binary 101, gives
        // +x, -y, +z.
        const Eigen::Vector3d local((i & 1 ? 0.5 : -0.5) * size.x(), (i & 2 ? 0.5 : -0.5) * size.y(),
                                    (i & 4 ? 0.5 : -0.5) * size.z());
        corners.push_back(center + rotation * local);
    }
    return corners;
}

Eigen::Matrix3d RotationOf(const BoundingBox& box) {
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The box stores its rotation row by row, so element 5 is row 1, column 2. The columns
            // of the matrix are the box's axes.
            r(i, j) = box.rotation[3 * i + j];
        }
    }
    return r;
}

// Every point lies in the box (up to the tolerance), and the axes are orthonormal.
void ExpectHolds(const BoundingBox& box, const std::vector<Eigen::Vector3d>& points) {
    const Eigen::Matrix3d r = RotationOf(box);
    EXPECT_TRUE((r.transpose() * r).isApprox(Eigen::Matrix3d::Identity(), 1e-9));
    const Eigen::Vector3d center(box.center[0], box.center[1], box.center[2]);
    for (const auto& p : points) {
        // For an orthonormal matrix the transpose is the inverse, so this turns the point into the
        // box's own coordinates, where it must lie within half the size on each axis. That is why
        // the axes are checked first.
        const Eigen::Vector3d local = r.transpose() * (p - center);
        for (int k = 0; k < 3; ++k) {
            EXPECT_LE(std::fabs(local[k]), 0.5 * box.size[k] + 1e-9);
        }
    }
}

// The box's size sorted, to compare boxes whose axes come in another order.
std::vector<double> SortedSize(const BoundingBox& box) {
    std::vector<double> size(box.size.begin(), box.size.end());
    std::sort(size.begin(), size.end());
    return size;
}

TEST(BoundingBox, CubeCornersGiveTheCubeEitherWay) {
    const auto corners = BoxCorners({2, 2, 2}, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    const BoundingBox aligned(corners, true);
    EXPECT_EQ(aligned.size, (std::array<double, 3>{2, 2, 2}));
    EXPECT_EQ(aligned.center, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(aligned.rotation, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    const BoundingBox oriented(corners, false);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(oriented.size[k], 2, 1e-9);
        EXPECT_NEAR(oriented.center[k], 0, 1e-9);
    }
    // The axes of a cube may come permuted or flipped, so each entry only has to be near 0, 1 or
    // -1.
    for (const double r : oriented.rotation) {
        EXPECT_TRUE(std::fabs(r) < 1e-9 || std::fabs(std::fabs(r) - 1) < 1e-9) << r;
    }
    ExpectHolds(oriented, corners);
}

TEST(BoundingBox, OrientedNeedsFourPoints) {
    const std::vector<Eigen::Vector3d> three = {{0, 0, 0}, {1, 2, 3}, {-1, 0, 1}};
    try {
        BoundingBox box(three, false);
        // Reached only if the constructor did not throw, in which case the test fails and returns.
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot create oriented bounding box with fewer than 4 points.");
    }
    // The same three points are enough for an aligned box. Here x runs from -1 to 1, y from 0 to 2
    // and z from 0 to 3, which gives size (2, 2, 3) and center (0, 1, 1.5).
    const BoundingBox aligned(three, true);
    EXPECT_EQ(aligned.size, (std::array<double, 3>{2, 2, 3}));
    EXPECT_EQ(aligned.center, (std::array<double, 3>{0, 1, 1.5}));
}

TEST(BoundingBox, RotatedBoxIsRecovered) {
    const double angle = 30 * M_PI / 180;
    Eigen::Matrix3d rotation;
    // A turn of 30 degrees about the y axis, so an aligned box around these points would be larger
    // than the one sought.
    rotation << std::cos(angle), 0, std::sin(angle), 0, 1, 0, -std::sin(angle), 0, std::cos(angle);
    const Eigen::Vector3d center(1, -2, 0.5);
    auto points = BoxCorners({4, 1, 2}, rotation, center);
    points.push_back(center);  // inner points change nothing
    const BoundingBox box(points, false);
    ExpectHolds(box, points);
    EXPECT_NEAR(SortedSize(box)[0], 1, 1e-9);
    EXPECT_NEAR(SortedSize(box)[1], 2, 1e-9);
    EXPECT_NEAR(SortedSize(box)[2], 4, 1e-9);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(box.center[k], center[k], 1e-9);
    }
    // Every axis of the result is an axis of the box, up to sign.
    const Eigen::Matrix3d r = RotationOf(box);
    for (int j = 0; j < 3; ++j) {
        // The product is the result's axis seen from the true box's axes. A unit vector whose
        // largest component is 1 in size lies along one of them.
        EXPECT_NEAR((rotation.transpose() * r.col(j)).cwiseAbs().maxCoeff(), 1, 1e-9);
    }
}

TEST(BoundingBox, FlatAndCollinearPointsGiveZeroThickness) {
    // A calibration card: a tilted planar grid.
    Eigen::Matrix3d tilt;
    tilt = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
    std::vector<Eigen::Vector3d> card;
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 9; ++x) {
            card.push_back(tilt * Eigen::Vector3d(0.03 * x, 0.03 * y, 0) + Eigen::Vector3d(0.1, 0.2, 0.5));
        }
    }
    const BoundingBox flat(card, false);
    // Points without thickness leave a direction with no extent to scale by, so the axes are
    // checked for NaN and infinity.
    for (const double v : flat.rotation) {
        EXPECT_TRUE(std::isfinite(v));
    }
    EXPECT_NEAR(SortedSize(flat)[0], 0, 1e-9);
    // Six rows span 5 * 0.03 = 0.15 and nine columns span 8 * 0.03 = 0.24.
    EXPECT_NEAR(SortedSize(flat)[1], 0.15, 1e-9);
    EXPECT_NEAR(SortedSize(flat)[2], 0.24, 1e-9);
    ExpectHolds(flat, card);

    std::vector<Eigen::Vector3d> line;
    for (int i = 0; i < 5; ++i) {
        line.emplace_back(i, 2 * i, 0);
    }
    const BoundingBox thin(line, false);
    EXPECT_NEAR(SortedSize(thin)[0], 0, 1e-9);
    EXPECT_NEAR(SortedSize(thin)[1], 0, 1e-9);
    // The line runs from (0, 0, 0) to (4, 8, 0), so its length is the root of 80, or 4 times the
    // root of 5.
    EXPECT_NEAR(SortedSize(thin)[2], 4 * std::sqrt(5.0), 1e-9);
    ExpectHolds(thin, line);

    // Four equal points meet the minimum count but have no extent at all; the size must be exactly
    // 0, not merely near it.
    const BoundingBox point(std::vector<Eigen::Vector3d>(4, Eigen::Vector3d(1, 1, 1)), false);
    EXPECT_EQ(point.size, (std::array<double, 3>{0, 0, 0}));
    EXPECT_NEAR(point.center[0], 1, 1e-12);
}

} // namespace
