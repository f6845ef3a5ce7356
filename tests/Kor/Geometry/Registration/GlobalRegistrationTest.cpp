/*
 * Checks the two registrations that need no starting guess, RANSAC and FastGlobal, against motions
 * the tests chose themselves. A result usually counts as right when ICP, started from it, ends at
 * the known motion; for identical clouds it is compared with the identity directly. The searches
 * may miss now and then, so the tests repeat them and demand a minimum number of hits. The
 * remaining tests pin down which inputs are refused, with which message, and how far the log has
 * got by then.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/ICP.h"
#include "Kor/Geometry/Registration.h"
#include "Kor/Geometry/Registration/RegistrationFixtures.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace Kor::Geometry::Registration {
namespace {

using Testing::FromMatrix;
using Testing::Motion;
using Testing::RotationError;
using Testing::TranslationError;

// Global registration is only the rough step: it has found the motion when the ICP that follows
// it in every caller reaches the true motion from its result.
bool Refines(const PointCloud& source, const PointCloud& target,
             const open3d::pipelines::registration::RegistrationResult& result, const RigidTransform& motion,
             double voxelSize) {
    // The reach is only two voxels, so a rough result that is far off finds wrong pairs or none
    // and ICP cannot repair it. The last 0 keeps the RMSE rule from ending the run early.
    const ICPResult refined = ICP(source, target, FromMatrix(result.transformation_), {2 * voxelSize, 60},
                                  {30, 1e-10, 0});
    // Both limits are fixed and do not grow with the voxel size.
    return RotationError(refined.transform, motion) < 0.5 && TranslationError(refined.transform, motion) < 0.5;
}

// Two terrain scans sharing 40% of their extent, the source taken from a far-moved pose, both
// thinned.
struct DistantScans : ::testing::Test {
    // The distances in these tests are multiples of this value: a feature radius of 12.5, a
    // matching distance of 5 and an ICP reach of 5.
    static constexpr double kVoxel = 2.5;
    // Runs once before the first test of the fixture. The tests share the clouds and must only
    // read them.
    static void SetUpTestSuite() {
        motion = Motion({1, -2, 1}, 70, {40, -30, 25});
        // The target covers 30 to 100 and the source 0 to 70, so they have 30 to 70 in common.
        target = Testing::TerrainScan(20000, 30, 100, 0.02, RigidTransform(), 11).VoxelDownSample(kVoxel);
        source = Testing::TerrainScan(20000, 0, 70, 0.02, motion, 12).VoxelDownSample(kVoxel);
        // Done after the thinning, so that it is the thinned clouds the tests use that have unit
        // normals.
        target.NormalizeNormals();
        source.NormalizeNormals();
    }
    // Expects a result computed from source to target; one computed the other way round would be
    // the inverse motion and fail.
    static bool Found(const open3d::pipelines::registration::RegistrationResult& result) {
        return Refines(source, target, result, motion, kVoxel);
    }
    static RigidTransform motion;
    static PointCloud source, target;
};
// These hold default values until SetUpTestSuite fills them.
RigidTransform DistantScans::motion;
PointCloud DistantScans::source, DistantScans::target;

TEST_F(DistantScans, RansacFindsTheMotionWithoutAGuess) {
    int found = 0;
    for (int run = 0; run < 20; ++run) {
        const auto result = RANSAC(source, target, 5 * kVoxel, 100, 2 * kVoxel, 0.9, true, false);
        found += Found(result) ? 1 : 0;
    }
    // Two misses in 20 runs are tolerated; a third fails the test.
    EXPECT_GE(found, 18);
}

TEST_F(DistantScans, FastGlobalFindsTheMotionWithoutAGuess) {
    int found = 0;
    for (int run = 0; run < 20; ++run) {
        // Unlike RANSAC, this takes a voxel size as well, because it thins both clouds itself
        // before matching.
        const auto result = FastGlobal(source, target, kVoxel, 5 * kVoxel, 100, 2 * kVoxel);
        found += Found(result) ? 1 : 0;
    }
    EXPECT_GE(found, 18);
}

TEST_F(DistantScans, LogsStartTransformationAndEnd) {
    Testing::LogCapture log;
    RANSAC(source, target, 5 * kVoxel, 100, 2 * kVoxel, 0.9, true, false);
    FastGlobal(source, target, kVoxel, 5 * kVoxel, 100, 2 * kVoxel);
    const std::vector<std::string> texts = log.Texts();
    // Each entry is only the beginning of a line, since the rest holds numbers that change from
    // run to run. The two downsample lines must come after the start of the fast registration, one
    // for each cloud.
    const std::vector<std::string> expected = {"RANSAC registration started.", "RANSAC transformation:\n",
                                               "RANSAC registration finished. ", "Fast global registration started.",
                                               "Point cloud downsample ", "Point cloud downsample ",
                                               "Fast global transformation:\n", "Fast global registration finished. "};
    std::size_t next = 0;
    for (const std::string& text : texts) {
        // The position advances only when a line begins with the entry now awaited. Other lines in
        // between are skipped, but the entries have to appear in this order.
        if (next < expected.size() && text.rfind(expected[next], 0) == 0) {
            ++next;
        }
    }
    // Names the first entry that was not reached; the condition keeps the index inside the list.
    EXPECT_EQ(next, expected.size()) << "missing: " << (next < expected.size() ? expected[next] : "");
}

TEST(GlobalRegistration, IdenticalCloudsGiveTheIdentity) {
    PointCloud cloud = Testing::TerrainScan(8000, 0, 100, 0, RigidTransform(), 13).VoxelDownSample(1.5);
    cloud.NormalizeNormals();
    // The settings follow the same proportions as in the fixture: 7.5 is five voxels of 1.5 and 3
    // is two.
    const auto ransac = RANSAC(cloud, cloud, 7.5, 100, 3, 0.9, true, false);
    // The rough result is tested without a refining ICP, which is why the rotation limit is as
    // wide as 1.
    EXPECT_LT(RotationError(FromMatrix(ransac.transformation_), RigidTransform()), 1);
    EXPECT_GT(ransac.fitness_, 0.95);
    const auto fast = FastGlobal(cloud, cloud, 1.5, 7.5, 100, 3);
    EXPECT_LT(RotationError(FromMatrix(fast.transformation_), RigidTransform()), 1);
}

TEST(GlobalRegistration, RefusesCloudsWithoutNormalsBeforeAnyWork) {
    const PointCloud good = Testing::TerrainScan(500, 0, 100, 0, RigidTransform(), 14);
    PointCloud bare = good;
    bare.normals_.clear();
    const PointCloud empty;
    struct Case {
        // The rows hold references, so the three clouds must be declared before the table and
        // outlive it.
        const PointCloud& source;
        const PointCloud& target;
        std::string message;
    };
    // Where neither cloud has normals, the source is the one reported. An empty cloud counts as
    // one without normals.
    for (const Case& c : std::vector<Case>{{bare, good, "Assertion failed: source.HasNormals()"},
                                           {bare, bare, "Assertion failed: source.HasNormals()"},
                                           {empty, good, "Assertion failed: source.HasNormals()"},
                                           {good, bare, "Assertion failed: target.HasNormals()"},
                                           {good, empty, "Assertion failed: target.HasNormals()"}}) {
        // A fresh capture for each row, so that lines of an earlier row cannot satisfy the checks
        // below.
        Testing::LogCapture log;
        EXPECT_EQ(Testing::ThrownMessage([&] { RANSAC(c.source, c.target, 5, 100, 1, 0.9, true, false); }),
                  c.message);
        EXPECT_EQ(Testing::ThrownMessage([&] { FastGlobal(c.source, c.target, 1, 5, 100, 1); }), c.message);
        // The start line is written before the normals are checked. The missing downsample line
        // shows that FastGlobal refuses the clouds before it thins them.
        EXPECT_TRUE(log.Contains(google::GLOG_INFO, "RANSAC registration started."));
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "finished."));
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "downsample"));
    }
    // Both clouds pass the check for normals, so the call gets as far as the thinning, whose own
    // message reaches the caller.
    EXPECT_EQ(Testing::ThrownMessage([&] { FastGlobal(good, good, 0, 5, 100, 1); }),
              "Cannot downsample the point cloud. The voxel size must be positive.");
}

// With too few points to match, Open3D gives up with an error of its own: it reaches the caller
// as Open3D raised it, and the registration is not logged as finished.
TEST(GlobalRegistration, FastGlobalWithTooFewPointsPassesOnOpen3DsError) {
    for (const std::size_t count : {1, 2, 5}) {
        SCOPED_TRACE(count);
        PointCloud cloud = Testing::TerrainScan(count, 0, 100, 0, RigidTransform(), 17);
        cloud.NormalizeNormals();
        Testing::LogCapture log;
        // Stays false if the call returns normally, so a missing error fails the test too.
        bool open3DError = false;
        try {
            FastGlobal(cloud, cloud, 0.5, 12.5, 100, 5);
        } catch (const Kor::Exception& error) {
            // This handler comes first so that an exception of the project's own type is reported
            // here, even if the broader handler below could also take it.
            ADD_FAILURE() << "Open3D's error was replaced: " << error.what();
        } catch (const std::runtime_error& error) {
            // The origin of the error is recognised by the library's name in its text.
            open3DError = std::string(error.what()).find("Open3D") != std::string::npos;
        }
        EXPECT_TRUE(open3DError);
        EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Fast global registration started."));
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "finished."));
    }
}

// Open3D crashes on a neighbour count of 0 and exhausts memory on a huge one; the radius is
// refused likewise when it cannot find any neighbour.
TEST(GlobalRegistration, FeatureSearchSettingsAreCheckedBeforeOpen3DSeesThem) {
    PointCloud cloud = Testing::TerrainScan(3000, 0, 100, 0, RigidTransform(), 16).VoxelDownSample(2.5);
    cloud.NormalizeNormals();
    const std::string radius = "Cannot compute point features.  The feature radius must be positive.";
    const std::string neighbours = "Cannot compute point features.  The neighbour count must be positive.";
    struct Case {
        double featureRadius;
        int featureNeighbours;
        std::string message;
    };
    // The NaN row matters because each ordered comparison with NaN is false: a check that only
    // refuses radius <= 0 would let it pass.
    for (const Case& c : std::vector<Case>{{0, 100, radius},
                                           {-1, 100, radius},
                                           {std::nan(""), 100, radius},
                                           {12.5, 0, neighbours},
                                           {12.5, -1, neighbours}}) {
        // Both registrations must refuse a row with the same text, so the check has to give one
        // result for either entry point.
        EXPECT_EQ(Testing::ThrownMessage(
                      [&] { RANSAC(cloud, cloud, c.featureRadius, c.featureNeighbours, 5, 0.9, true, false); }),
                  c.message);
        EXPECT_EQ(Testing::ThrownMessage([&] { FastGlobal(cloud, cloud, 2.5, c.featureRadius, c.featureNeighbours, 5); }),
                  c.message);
    }
    // More neighbours than points: the same features as with all points.
    const auto result = RANSAC(cloud, cloud, 12.5, 1000000000, 5, 0.9, true, false);
    EXPECT_LT(RotationError(FromMatrix(result.transformation_), RigidTransform()), 1);
}

// Real scans, each cut into two overlapping parts of which one is moved far away: the two range
// scans of a cluttered scene and the model with its own normals.
TEST(GlobalRegistration, FindsTheMotionBetweenPartsOfRealScans) {
    struct Case {
        const char* file;
        double voxelSize;
        RigidTransform motion;
    };
    // The motions turn the parts by 45 to 90 degrees and shift them by many voxels, far beyond
    // what the ICP reach of two voxels could bridge alone.
    const std::vector<Case> cases = {
        {"surface_matching/data/rs1_normals.ply", 5, Motion({0, 1, 0}, 45, {80, 20, -40})},
        {"surface_matching/data/rs22_proc2.ply", 5, Motion({1, 0, 1}, -60, {-50, 60, 30})},
        {"surface_matching/data/parasaurolophus_low_normals2.ply", 4, Motion({1, 1, 1}, 90, {100, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const PointCloud scan = Testing::ExampleScan(c.file, c.voxelSize);
        // Cut once per scan, so the five runs below work on the same parts and differ only in the
        // search.
        const Testing::Parts parts = Testing::CutWithOverlap(scan, 0.5, c.motion);
        int ransacFound = 0, fastFound = 0;
        for (int run = 0; run < 5; ++run) {
            const auto ransac = RANSAC(parts.source, parts.target, 5 * c.voxelSize, 100, 2 * c.voxelSize, 0.9,
                                       true, false);
            // The bool adds 1 for a hit and 0 for a miss.
            ransacFound += Refines(parts.source, parts.target, ransac, c.motion, c.voxelSize);
            const auto fast =
                FastGlobal(parts.source, parts.target, c.voxelSize, 5 * c.voxelSize, 100, 2 * c.voxelSize);
            fastFound += Refines(parts.source, parts.target, fast, c.motion, c.voxelSize);
        }
        // One miss in five runs is tolerated for each method and scan.
        EXPECT_GE(ransacFound, 4);
        EXPECT_GE(fastFound, 4);
    }
}

} // namespace
} // namespace Kor::Geometry::Registration
