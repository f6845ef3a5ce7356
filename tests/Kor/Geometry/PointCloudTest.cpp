/*
 * Builds small point clouds by hand and checks what the point cloud class does to them: joining,
 * thinning, moving, estimating normals and filtering. Two helpers and a rippled grid supply the
 * input, so that the expected points can be worked out on paper. Refusals are compared as text
 * through ThrownMessage, where "no exception" stands for a call that returned. LogCapture has to
 * exist before the call whose log lines a test reads. Most expected log texts are exact, so
 * rewording a message breaks a test here.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "Kor/Geometry/PointCloud.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::PointCloud;

using Kor::Testing::ThrownMessage;

// Fills each requested attribute with one constant value per point, so its array has the same
// length as the points. With no points the flags change nothing: the arrays stay empty.
PointCloud Cloud(std::vector<Eigen::Vector3d> points, bool normals = false, bool colors = false,
                 bool covariances = false) {
    PointCloud cloud;
    cloud.points_ = std::move(points);
    if (normals) {
        cloud.normals_.assign(cloud.points_.size(), Eigen::Vector3d(0, 0, 1));
    }
    if (colors) {
        cloud.colors_.assign(cloud.points_.size(), Eigen::Vector3d(1, 0, 0));
    }
    if (covariances) {
        cloud.covariances_.assign(cloud.points_.size(), Eigen::Matrix3d::Identity());
    }
    return cloud;
}

// Puts the points on the x axis, so the distance between two of them is the difference of their
// numbers.
PointCloud Line(std::vector<double> xs) {
    std::vector<Eigen::Vector3d> points;
    for (const double x : xs) {
        points.emplace_back(x, 0, 0);
    }
    return Cloud(points);
}

TEST(PointCloudCompatibility, FirstDifferingAttributeIsReported) {
    const std::string normals = "The point clouds are not compatible.  One has normals but the other does not.";
    const std::string colors = "The point clouds are not compatible.  One has colors but the other does not.";
    const std::string covariances = "The point clouds are not compatible.  One has covariances but the other does not.";
    struct Case {
        PointCloud a, b;
        std::string message;
    };
    const Eigen::Vector3d p(1, 2, 3);
    // The first two rows show that an empty cloud is compatible with a cloud of either kind, on
    // either side. In the sixth row both normals and colors differ and the normals message is
    // expected, which fixes the order of the checks. The rows also put the missing attribute on
    // the left in some cases and on the right in others.
    const Case cases[] = {
        {Cloud({p}, true), Cloud({}), "no exception"},
        {Cloud({}), Cloud({p}, true, true), "no exception"},
        {Cloud({p}, true, true, true), Cloud({p}, true, true, true), "no exception"},
        {Cloud({p}, true), Cloud({p}), normals},
        {Cloud({p}), Cloud({p}, false, true), colors},
        {Cloud({p}, true), Cloud({p}, false, true), normals},
        {Cloud({p}, false, false, true), Cloud({p}), covariances},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage([&] { Kor::Geometry::CheckCompatibility(c.a, c.b); }), c.message);
    }
}

TEST(PointCloudSum, AppendAndSumKeepOrderAndAttributes) {
    PointCloud empty;
    Kor::Testing::LogCapture log;
    // The empty cloud has no normals, yet the append is accepted and takes over those of the right
    // side.
    empty += Cloud({{1, 0, 0}, {2, 0, 0}}, true);
    EXPECT_TRUE(empty.HasNormals());
    EXPECT_EQ(empty.Size(), 2u);
    // Comparing the whole list also proves that the append logs a single line. The counts are the
    // sizes before the append, 0 and 2.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Add point clouds 0 + 2 "});

    PointCloud withNormals = Cloud({{0, 0, 0}}, true);
    const PointCloud before = withNormals;
    // A refused append must leave the points as they were, so the check has to come before the
    // arrays are extended.
    EXPECT_NE(ThrownMessage([&] { withNormals += Cloud({{5, 5, 5}}); }), "no exception");
    EXPECT_EQ(withNormals.points_, before.points_);
    EXPECT_EQ(ThrownMessage([&] { withNormals += withNormals; }), "Assertion failed: this != &pointCloud");
    // The names in the message show that the sum tests its own operands, before an append could
    // report the same object in its own words.
    EXPECT_EQ(ThrownMessage([&] { (void)(withNormals + withNormals); }), "Assertion failed: &a != &b");

    const PointCloud sum = Cloud({{1, 1, 1}}, false, true) + Cloud({{2, 2, 2}, {3, 3, 3}}, false, true);
    EXPECT_EQ(sum.points_, (std::vector<Eigen::Vector3d>{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
    EXPECT_EQ(sum.colors_.size(), 3u);
}

TEST(PointCloudThinning, GreedyInIndexOrder) {
    Kor::Testing::LogCapture log;
    // A single point has no neighbour to lose, so it comes back without a log line.
    EXPECT_EQ(Line({0}).RemoveNearestNeighbours(1).Size(), 1u);
    EXPECT_TRUE(log.Texts().empty());

    EXPECT_EQ(Line({0, 0.5}).RemoveNearestNeighbours(1).points_, Line({0}).points_);
    // The middle point is dropped by the first; the dropped one suppresses nothing.
    EXPECT_EQ(Line({0, 0.8, 1.6}).RemoveNearestNeighbours(1).points_, Line({0, 1.6}).points_);
    // With radius 1, 0 is kept and drops 0.8. The point 1.6 is only 0.8 away from the dropped one
    // but 1.6 from the kept one, so it stays: 1 of 3 removed.
    EXPECT_EQ(log.Texts().back(), "Remove 1 of 3 points with nearest neighbour search 1 ");
    // Coincident points never survive together, whichever of them the search lists first.
    EXPECT_EQ(Line({2, 2, 2, 0, 0, 2}).RemoveNearestNeighbours(0.5).Size(), 2u);
    EXPECT_EQ(ThrownMessage([] { Line({0, 1}).RemoveNearestNeighbours(0); }), "The neighbour radius must be positive.");
}

TEST(PointCloudThinning, MergePrefersTheFirstCloud) {
    PointCloud a = Cloud({{0, 0, 0}, {0, 0, 0.1}}, false, true);
    PointCloud b = Cloud({{0.05, 0, 0}, {5, 0, 0}}, false, true);
    // Only this point is green, so the color of a surviving point tells which cloud it came from.
    b.colors_[0] = {0, 1, 0};
    // The origin drops both its own neighbour at distance 0.1 and the point of b at 0.05, as both
    // lie within 0.2. So the first cloud is thinned too, and only (5, 0, 0) is left of b.
    const PointCloud merged = Kor::Geometry::Merge(a, b, 0.2);
    EXPECT_EQ(merged.points_, (std::vector<Eigen::Vector3d>{{0, 0, 0}, {5, 0, 0}}));
    EXPECT_EQ(merged.colors_[0], Eigen::Vector3d(1, 0, 0));
    // Same object or an empty side: a plain copy, not thinned.
    EXPECT_EQ(Kor::Geometry::Merge(a, a, 0.2).Size(), 2u);
    // The two points of a are 0.1 apart and would not both survive a thinning with 0.2, so a size
    // of 2 proves the plain copy.
    EXPECT_EQ(Kor::Geometry::Merge(a, PointCloud(), 0.2).Size(), 2u);
    EXPECT_EQ(Kor::Geometry::Merge(PointCloud(), a, 0.2).Size(), 2u);
}

TEST(PointCloud, TransformScalesAfterTheRigidMotion) {
    PointCloud cloud = Cloud({{1, 0, 0}}, true, true);
    // The matrix turns (x, y, z) into (x, -z, y). The point (1, 0, 0) stays in place, moves to (2,
    // 2, 3) and is then doubled to (4, 4, 6); scaling first would give (3, 2, 3).
    cloud.Transform(Kor::RigidTransform(cv::Matx33d(1, 0, 0, 0, 0, -1, 0, 1, 0), cv::Vec3d(1, 2, 3)), 2);
    EXPECT_EQ(cloud.points_[0], Eigen::Vector3d(4, 4, 6));
    // Normals are only rotated: translation or scale would change their length or direction.
    EXPECT_EQ(cloud.normals_[0], Eigen::Vector3d(0, -1, 0));
    EXPECT_EQ(cloud.colors_[0], Eigen::Vector3d(1, 0, 0));
}

TEST(PointCloud, MovesTakeTheArrays) {
    PointCloud source = Cloud({{1, 2, 3}}, true, true, true);
    PointCloud target(std::move(source));
    EXPECT_EQ(target.Size(), 1u);
    EXPECT_TRUE(target.HasCovariances());
    // The moved-from cloud is read on purpose: it must be empty, attributes included, not merely
    // valid.
    EXPECT_TRUE(source.IsEmpty());
    EXPECT_TRUE(source.normals_.empty());
    PointCloud assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.Size(), 1u);
    EXPECT_TRUE(target.points_.empty());
    open3d::geometry::PointCloud plain;
    plain.points_ = {{7, 7, 7}};
    // The target still holds normals from the earlier move. Assigning a plain Open3D cloud has to
    // replace these as well, or one point would keep a normal that belongs to another.
    assigned = std::move(plain);
    EXPECT_EQ(assigned.points_, (std::vector<Eigen::Vector3d>{{7, 7, 7}}));
    EXPECT_FALSE(assigned.HasNormals());
}

// Points on the plane z = 0 in a square grid, slightly rippled.
PointCloud Plane() {
    std::vector<Eigen::Vector3d> points;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            // The grid step is 0.1 and the ripple at most 0.001, so the true normals stay close to
            // the z axis. Points are stored row by row, 400 in total.
            points.emplace_back(0.1 * x, 0.1 * y, 0.001 * std::sin(x + 2 * y));
        }
    }
    return Cloud(points);
}

TEST(PointCloudNormals, EstimatedNormalsFaceTheCamera) {
    Kor::Testing::LogCapture log;
    const std::function<void(PointCloud&, const Eigen::Vector3d&)> variants[] = {
        [](PointCloud& c, const Eigen::Vector3d& camera) { c.EstimateNormalsWithRadiusSearch(camera, 0.25); },
        [](PointCloud& c, const Eigen::Vector3d& camera) { c.EstimateNormalsWithKNNSearch(camera, 8); },
        [](PointCloud& c, const Eigen::Vector3d& camera) { c.EstimateNormalsWithHybridSearch(camera, 8, 0.25); },
    };
    for (const auto& estimate : variants) {
        for (const double side : {1.0, -1.0}) {
            PointCloud cloud = Plane();
            // The camera stands near the middle of the grid, 5 above or 5 below it. Multiplying by
            // the side then lets one comparison cover both directions.
            estimate(cloud, Eigen::Vector3d(1, 1, 5 * side));
            ASSERT_TRUE(cloud.HasNormals());
            for (const auto& n : cloud.normals_) {
                EXPECT_GT(n.z() * side, 0.99);
            }
        }
    }
    const auto texts = log.Texts();
    // Three variants times two sides give six lines, so the indexes 0, 2 and 4 are the first line
    // of each variant.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "Estimate 400normals with nearest radius search 0.25 ");
    EXPECT_EQ(texts[2], "Estimate 400 normals with nearest neighbour search 8 ");
    EXPECT_EQ(texts[4], "Estimate 400 normals with nearest hybrid search (8, 0.25) ");
}

TEST(PointCloudNormals, ParametersAreCheckedFirst) {
    PointCloud cloud = Plane();
    const Eigen::Vector3d camera(0, 0, 1);
    EXPECT_EQ(ThrownMessage([&] { cloud.EstimateNormalsWithRadiusSearch(camera, 0); }),
              "The maximum neighbour radius must positive.");
    EXPECT_EQ(ThrownMessage([&] { cloud.EstimateNormalsWithKNNSearch(camera, 1); }),
              "The maximum neighbour count must greater or equal to 2.");
    // Both arguments are invalid here, and the message shows that the count is checked before the
    // radius.
    EXPECT_EQ(ThrownMessage([&] { cloud.EstimateNormalsWithHybridSearch(camera, 1, 0); }),
              "The maximum neighbour count must greater or equal to 2.");
    EXPECT_EQ(ThrownMessage([&] { cloud.EstimateNormalsWithHybridSearch(camera, 2, -1); }),
              "The maximum neighbour radius must positive.");
    // The refused calls must not leave normals behind. The next call shows that 2 is the smallest
    // accepted count.
    EXPECT_FALSE(cloud.HasNormals());
    EXPECT_EQ(ThrownMessage([&] { cloud.EstimateNormalsWithKNNSearch(camera, 2); }), "no exception");
}

TEST(PointCloudReduction, VoxelDownSampleAndRadiusOutliers) {
    const PointCloud cloud = Plane();
    Kor::Testing::LogCapture log;
    EXPECT_EQ(ThrownMessage([&] { cloud.VoxelDownSample(0); }),
              "Cannot downsample the point cloud. The voxel size must be positive.");
    const PointCloud coarse = cloud.VoxelDownSample(0.2);
    EXPECT_LT(coarse.Size(), cloud.Size());
    EXPECT_EQ(log.Texts().back(),
              "Point cloud downsample 400 to " + std::to_string(coarse.Size()) + " points with voxel size 0.2. ");

    PointCloud withOutlier = cloud;
    // Appended after the 400 grid points, the outlier has index 400.
    withOutlier.points_.emplace_back(10, 10, 10);
    EXPECT_EQ(ThrownMessage([&] { withOutlier.RemoveRadiusOutliers(3, 0); }), "The neighbour radius must be positive.");
    // The stale entry shows that the list is replaced: appending to it would give 401 entries.
    std::vector<std::uint64_t> kept = {99};
    const PointCloud filtered = withOutlier.RemoveRadiusOutliers(kept, 3, 0.15);
    EXPECT_EQ(filtered.Size(), 400u);
    EXPECT_EQ(kept.size(), 400u);
    // The entries are indexes into the input cloud, so the last grid point appears as 399.
    EXPECT_EQ(kept.back(), 399u);
    const auto texts = log.Texts();
    EXPECT_EQ(texts[texts.size() - 2], "Remove 1 of 401 points with radius outlier search (3, 0.15) ");
    EXPECT_EQ(texts.back(), "Removed Indexes: 400");
    const std::size_t lines = texts.size();
    EXPECT_EQ(withOutlier.RemoveRadiusOutliers(3, 0.15).Size(), 400u);
    // Without an index list only the summary is logged, hence one more line instead of two.
    EXPECT_EQ(log.Texts().size(), lines + 1);
}

TEST(PointCloudReduction, RadiusOutliersAreDeterministic) {
    // The grid's corners have exactly three neighbours within the radius (four points with
    // themselves), so a count of 3 keeps every grid point and a count of 4 drops the corners.
    PointCloud cloud = Plane();
    cloud.colors_.assign(cloud.Size(), Eigen::Vector3d(0, 1, 0));
    // Repeated so that a result depending on the timing of a parallel search has a chance to show.
    for (int run = 0; run < 20; ++run) {
        EXPECT_EQ(cloud.RemoveRadiusOutliers(3, 0.15).Size(), 400u);
        // The radius 0.15 reaches the direct neighbours at 0.1 and the diagonal ones at about
        // 0.141. A point on an edge has five of these and stays; the four corners go, leaving 396.
        const PointCloud fewer = cloud.RemoveRadiusOutliers(4, 0.15);
        EXPECT_EQ(fewer.Size(), 396u);
        EXPECT_TRUE(fewer.HasColors());
    }
}

} // namespace
