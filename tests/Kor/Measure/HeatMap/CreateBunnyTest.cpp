#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Measure/HeatMap/HeatMap.h"

namespace Kor::Measure::HeatMap {
namespace {

using Geometry::Mesh;
using Geometry::PointCloud;

// The watertight bunny of the glmark2-data package, 150 mm along its longest side.
Mesh Bunny() {
    const char* const path = "/usr/share/glmark2/models/bunny.obj";
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << path << " is missing: install the glmark2-data package.";
        return {};
    }
    Mesh bunny(path);
    const Eigen::Vector3d extent = bunny.GetMaxBound() - bunny.GetMinBound();
    bunny.Scale(150.0 / extent.maxCoeff(), Eigen::Vector3d::Zero());
    bunny.vertex_normals_.clear();
    bunny.triangle_normals_.clear();
    bunny.ComputeVertexNormals();
    return bunny;
}

// A scan of the bunny: its vertices moved along their normals by a smooth bump of 1.5 mm on its
// side and, on its other side, by 6 mm on a patch that the outlier rule must drop; then the whole
// scan is moved away from the bunny.
TEST(CreateHeatMap, ADisplacedAndMovedCopyOfTheBunnyIsAlignedBackAndColouredByItsDisplacement) {
    const Mesh bunny = Bunny();
    ASSERT_GT(bunny.vertices_.size(), 30000u);
    // The bump at one end of the bunny along x, the patch at the other.
    const auto byX = [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return a.x() < b.x(); };
    const Eigen::Vector3d bump = *std::max_element(bunny.vertices_.begin(), bunny.vertices_.end(), byX);
    const Eigen::Vector3d patch = *std::min_element(bunny.vertices_.begin(), bunny.vertices_.end(), byX);
    ASSERT_GT((bump - patch).norm(), 50.0);

    PointCloud scan;
    std::vector<double> offsets;          // of the points that the rule keeps, in order
    std::vector<Eigen::Vector3d> placed;  // where those points belong on the bunny
    for (std::size_t i = 0; i < bunny.vertices_.size(); ++i) {
        const Eigen::Vector3d& v = bunny.vertices_[i];
        const bool outlier = (v - patch).norm() < 6.0;
        const double offset = outlier ? 6.0 : 1.5 * std::exp(-(v - bump).squaredNorm() / (2 * 8.0 * 8.0));
        const Eigen::Vector3d p = v + offset * bunny.vertex_normals_[i];
        scan.points_.push_back(p);
        scan.normals_.push_back(bunny.vertex_normals_[i]);
        if (!outlier) {
            offsets.push_back(offset);
            placed.push_back(p);
        }
    }
    ASSERT_GT(scan.points_.size() - placed.size(), 20u);
    scan.Transform(RigidTransform(cv::Vec3d(0.0, 0.06, 0.06), cv::Vec3d(5, -4, 3)), 1.0);

    const Results results = Create(scan, bunny, 2.0, 4.0, {OutlierRemoval::Distance, 3.0f}, 0, 0);

    ASSERT_EQ(scan.points_.size(), placed.size()) << "the 6 mm patch goes, nothing else";
    double worst = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        worst = std::max(worst, (scan.points_[i] - placed[i]).norm());
    }
    EXPECT_LT(worst, 0.2) << "aligned back within 0.2 mm";
    EXPECT_EQ(results.colorRange.minimumDistance, 0.0f);
    EXPECT_EQ(results.colorRange.maximumDistance, 3.0f);
    EXPECT_NEAR(results.statistics.max, 1.5, 0.1);
    EXPECT_LT(results.statistics.median, 0.05);

    // On the range 0 to 3 mm, points on the surface lie below t = 0.25, in the sector where blue
    // is full and red absent; the bump's top lies near t = 0.5, where green is full.
    ASSERT_EQ(scan.colors_.size(), placed.size());
    std::size_t top = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Eigen::Vector3d& colour = scan.colors_[i];
        if (offsets[i] < 0.01) {
            ASSERT_EQ(colour.z(), 1.0) << i;
            ASSERT_EQ(colour.x(), 0.0) << i;
        } else if (offsets[i] > 1.3) {
            ASSERT_EQ(colour.y(), 1.0) << i;
            ++top;
        }
    }
    EXPECT_GT(top, 10u);
}

// ICP that finds no pair within its distance leaves the cloud where the rough alignment put it,
// and the cloud is measured there.
TEST(CreateHeatMap, WithoutPairsForICPTheRoughAlignmentStands) {
    const Mesh bunny = Bunny();
    ASSERT_GT(bunny.vertices_.size(), 30000u);
    PointCloud scan;
    scan.points_ = bunny.vertices_;
    scan.normals_ = bunny.vertex_normals_;
    scan.Transform(RigidTransform(cv::Vec3d(0.0, 0.06, 0.06), cv::Vec3d(5, -4, 3)), 1.0);
    const std::vector<Eigen::Vector3d> moved = scan.points_;

    const Results results = Create(scan, bunny, 2.0, 1e-9, {}, 0, 0);

    ASSERT_EQ(scan.points_.size(), moved.size());
    double shift = 0;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        shift += (scan.points_[i] - moved[i]).norm() / static_cast<double>(moved.size());
    }
    EXPECT_GT(shift, 1.0) << "the rough alignment moved the cloud";
    EXPECT_EQ(scan.colors_.size(), moved.size());
    EXPECT_TRUE(std::isfinite(results.statistics.mean));
}

} // namespace
} // namespace Kor::Measure::HeatMap
