/*
 * Checks ICP on clouds and meshes by moving a scan with a known motion and asking for that motion
 * back. A call takes a start transform, the pairing limits (distance, then angle between normals
 * in degrees) and the stop rules (iterations, parameter change, RMSE change). Many tests pass 0
 * for a stop rule to keep it from ending the run, so that another one decides. The result is
 * judged by its transform together with its match count and stop reason, since a stop alone does
 * not prove an alignment. The later tests cover limits at their edges, refused input and real
 * scans.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/ICP.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"
#include "Kor/Geometry/Registration/RegistrationFixtures.h"

namespace Kor::Geometry::Registration {
namespace {

using Testing::Motion;
using Testing::RotationError;
using Testing::TranslationError;
using Convergence = ICPResult::Convergence;

// Narrows the coordinates to float, so the mesh form can agree with the cloud form only within a
// tolerance. Points and normals are copied independently: a cloud with missing or too few normals
// gives a mesh with the same defect, which the refusal test relies on.
AnyMesh ToMesh(const PointCloud& cloud) {
    AnyMesh mesh;
    for (const Eigen::Vector3d& p : cloud.points_) {
        mesh.positions.push_back({float(p.x()), float(p.y()), float(p.z())});
    }
    for (const Eigen::Vector3d& n : cloud.normals_) {
        mesh.normals.push_back({float(n.x()), float(n.y()), float(n.z())});
    }
    return mesh;
}

// Two scans of the terrain that share 40% of their extent, the source taken from a pose moved
// by 10 degrees and 20 units.
struct OverlappingScans : ::testing::Test {
    // Runs once for the whole fixture, as the scans are large. The tests share them and must leave
    // them unchanged.
    static void SetUpTestSuite() {
        // The shift has the length 20: 144 + 100 + 156.0001 is 400.0001, and its root is 20 within
        // the tolerance tested below.
        motion = Motion({1, 2, 3}, 10, {12, -10, 12.49});
        // The target spans 30 to 100 and the source 0 to 70, which leaves 30 to 70 in common.
        target = Testing::TerrainScan(50000, 30, 100, 0.01, RigidTransform(), 1);
        source = Testing::TerrainScan(50000, 0, 70, 0.01, motion, 2);
    }
    static RigidTransform motion;
    static PointCloud source, target;
};
RigidTransform OverlappingScans::motion;
PointCloud OverlappingScans::source, OverlappingScans::target;

TEST_F(OverlappingScans, RecoversTheMotionFromNoGuess) {
    ASSERT_NEAR(cv::norm(motion.translation), 20, 1e-3);
    // As the align operation does: a wide reach first, which the points outside the overlap
    // bias, then a tight one that only the overlap passes.
    const ICPResult rough = ICP(source, target, RigidTransform(), {30, 60}, {30, 1e-8, 0});
    // The second run reaches only 1 unit, so it depends on this start. The test stops here if the
    // rough step failed, instead of reporting errors that merely follow from it.
    ASSERT_LT(RotationError(rough.transform, motion), 2);
    const ICPResult result = ICP(source, target, rough.transform, {1, 60}, {100, 1e-12, 0});
    EXPECT_LT(RotationError(result.transform, motion), 0.1);
    EXPECT_LT(TranslationError(result.transform, motion), 0.05);
    // The RMSE threshold is 0, so the run is expected to end on a small step, before the limit of
    // 100 iterations.
    EXPECT_EQ(result.convergence, Convergence::Parameters);
    EXPECT_LT(result.iterations, 100);
    // About 4/7 of the source lies over the target.
    EXPECT_NEAR(result.matchRatio, 4.0 / 7, 0.03);
    // The ratio counts against the whole source and not just its overlapping part, so a perfect
    // alignment of partly overlapping scans stays well below 1.
    EXPECT_EQ(result.matchRatio, static_cast<double>(result.matchedPoints) / source.points_.size());
}

TEST_F(OverlappingScans, MeshFormAgreesWithCloudForm) {
    // Near the true motion but not equal to it, so both forms have real work to do from the same
    // start.
    const RigidTransform guess = Motion({0, 0, 1}, 8, {10, -8, 10});
    const ICPResult clouds = ICP(source, target, guess, {10, 60}, {30, 1e-12, 0});
    const ICPResult meshes = ICP(ToMesh(source), ToMesh(target), guess, {10, 60}, {30, 1e-12, 0});
    EXPECT_LT(RotationError(clouds.transform, meshes.transform), 1e-3);
    EXPECT_LT(TranslationError(clouds.transform, meshes.transform), 1e-3);
    EXPECT_NEAR(clouds.matchRatio, meshes.matchRatio, 1e-3);
    // Agreement alone would also hold if both forms were wrong in the same way, so one of them is
    // compared with the true motion.
    EXPECT_LT(RotationError(meshes.transform, motion), 0.1);
}

TEST_F(OverlappingScans, StopRules) {
    struct Case {
        const char* name;
        ICPTermination termination;
        int iterations;  // -1: fewer than the limit
        Convergence convergence;
    };
    // Reaching the iteration limit is reported as None, not as convergence. In the last row the
    // thresholds are generous, but with no iteration there is nothing to compare them with.
    const std::vector<Case> cases = {
        {"iteration limit", {3, 0, 0}, 3, Convergence::None},
        {"small step", {50, 1e-8, 0}, -1, Convergence::Parameters},
        // The first iteration has no earlier RMSE, so even a huge threshold waits for the second.
        {"small RMSE change", {50, 0, 1e9}, 2, Convergence::Residuals},
        {"no iteration", {0, 1, 1}, 0, Convergence::None},
    };
    const RigidTransform guess = Motion({0, 0, 1}, 8, {10, -8, 10});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        const ICPResult result =
            ICP(source, target, guess, {10, 60}, c.termination, [&](const std::string&, int, int) { ++calls; });
        EXPECT_EQ(result.convergence, c.convergence);
        // The progress function is called once per iteration, the last one included.
        EXPECT_EQ(calls, result.iterations);
        if (c.iterations >= 0) {
            EXPECT_EQ(result.iterations, c.iterations);
        } else {
            // The exact number depends on the data, so the row only asks for more than two
            // iterations and fewer than the limit.
            EXPECT_GT(result.iterations, 2);
            EXPECT_LT(result.iterations, c.termination.maximumIterations);
        }
    }
}

TEST_F(OverlappingScans, ZeroIterationsKeepTheInitialTransformAndStillLog) {
    const RigidTransform guess = Motion({0, 1, 0}, 3, {1, 2, 3});
    Testing::LogCapture log;
    const ICPResult result = ICP(source, target, guess, {10, 60}, {0, 1e-6, 1e-6},
                                 [](const std::string&, int, int) { ADD_FAILURE() << "progress was called"; });
    // Exact equality is intended: with no iteration the guess must come back without any rounding.
    EXPECT_EQ(result.transform, guess);
    EXPECT_EQ(result.matchedPoints, 0u);
    EXPECT_EQ(result.matchRatio, 0);
    EXPECT_EQ(result.rmse, 0);
    EXPECT_EQ(result.iterations, 0);
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "    Convergence    : None"));
}

TEST_F(OverlappingScans, ProgressCountsIterationsAgainstTheLimit) {
    std::vector<int> indexes;
    std::vector<std::string> messages;
    // Both thresholds are 0, so that the run uses its full four iterations and the indexes can be
    // listed exactly.
    const ICPResult result =
        ICP(source, target, RigidTransform(), {30, 60}, {4, 0, 0}, [&](const std::string& text, int index, int total) {
            indexes.push_back(index);
            messages.push_back(text);
            EXPECT_EQ(total, 4);
        });
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_EQ(messages.size(), 4u);
    // The index passed to the function starts at 0, while the text counts from 1. The text is
    // compared only up to "0.", which demands a ratio below 1 without fixing its digits.
    EXPECT_EQ(messages[0].rfind("ICP: iteration=1 match_ratio=0.", 0), 0u) << messages[0];
    EXPECT_NE(messages[3].find(" rmse="), std::string::npos);
    EXPECT_NE(messages[3].find(" parameter_change="), std::string::npos);
    EXPECT_EQ(result.iterations, 4);
}

TEST(ICP, IdenticalCloudsStopAfterOneIteration) {
    const PointCloud cloud = Testing::TerrainScan(5000, 0, 100, 0, RigidTransform(), 3);
    Testing::LogCapture log;
    // The clouds already coincide, so the first step is tiny and the parameter rule ends the run.
    // The RMSE rule could not do so yet, as it needs a second iteration.
    const ICPResult fromClouds = ICP(cloud, cloud, RigidTransform(), {1, 60}, {10, 1e-6, 1e-6});
    const ICPResult fromMeshes = ICP(ToMesh(cloud), ToMesh(cloud), RigidTransform(), {1, 60}, {10, 1e-6, 1e-6});
    for (const ICPResult& result : {fromClouds, fromMeshes}) {
        EXPECT_EQ(result.iterations, 1);
        EXPECT_EQ(result.convergence, Convergence::Parameters);
        // Each point finds its own copy, so the whole cloud is matched and the ratio is exactly 1.
        EXPECT_EQ(result.matchedPoints, cloud.points_.size());
        EXPECT_EQ(result.matchRatio, 1);
        EXPECT_NEAR(result.rmse, 0, 1e-6);
        EXPECT_LT(RotationError(result.transform, RigidTransform()), 1e-6);
        EXPECT_LT(cv::norm(result.transform.translation), 1e-6);
    }
    // Only the cloud form reports the transforms.
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "ICP with normals ["));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "\n    Matched points : 5000\n"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "\n    Final transform: [0, 0, 0] [0, 0, 0]"));
}

// A pass that finds no pair is no error, but the result must show it: no matched point, the
// initial transform unchanged, and a stop that only looks like convergence.
TEST(ICP, PassesWithoutPairsSayNothingMatched) {
    const PointCloud source = Testing::TerrainScan(2000, 0, 100, 0, RigidTransform(), 4);
    PointCloud flipped = source;
    for (auto& normal : flipped.normals_) {
        // A reversed normal is 180 degrees from the original. Even the limit of 179 in the table
        // refuses it, because limits above 90 degrees admit no more than 90 does.
        normal = -normal;
    }
    PointCloud far = source;
    // Lifted by 1000, a hundred times the largest reach in the table.
    far.Translate(Eigen::Vector3d(0, 0, 1000));
    struct Case {
        const char* name;
        const PointCloud& target;
        ICPMatch match;
    };
    const std::vector<Case> cases = {
        {"target out of reach", far, {10, 60}},
        {"opposite normals", flipped, {10, 179}},
        {"zero distance limit admits only coincident points", far, {0, 60}},
    };
    // Differs from the identity, so that an unchanged transform can be told from one that was
    // reset.
    const RigidTransform guess = Motion({1, 0, 0}, 1, {0.5, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ICPResult result = ICP(source, c.target, guess, c.match, {10, 1e-6, 1e-6});
        EXPECT_EQ(result.matchedPoints, 0u);
        EXPECT_EQ(result.matchRatio, 0);
        EXPECT_EQ(result.rmse, 0);
        // Without pairs the transform does not move, and the parameter rule takes that for
        // convergence in the first iteration. A caller has to look at the matched points to tell
        // this from success.
        EXPECT_EQ(result.iterations, 1);
        EXPECT_EQ(result.convergence, Convergence::Parameters);
        EXPECT_EQ(result.transform, guess);
    }
}

TEST(ICP, MatchLimitsAtTheirEdges) {
    // A single point with a normal tilted by 89.9 degrees from its partner's pairs only while the
    // angle limit lies above that angle; limits of 90 degrees and more still refuse 90 degrees.
    const auto pair = [](double degrees) {
        PointCloud source, target;
        source.points_ = {{0, 0, 0}};
        source.normals_ = {{0, 0, 1}};
        // The gap of 0.001 lets a distance limit of 0.0009 refuse the pair while a limit of 1
        // accepts it.
        target.points_ = {{0, 0, 0.001}};
        const double a = degrees * M_PI / 180;
        // A unit vector tilted from the z axis by the given angle, so that angle is also the one
        // between the two normals.
        target.normals_ = {{std::sin(a), 0, std::cos(a)}};
        return std::make_pair(source, target);
    };
    struct Case {
        double normalAngle, maximumDistance, maximumAngle;
        std::size_t matched;
    };
    // The first two rows lie on either side of a limit of 20 degrees. Equal normals pass a limit
    // of 0, so the limit itself is still allowed, while 0.1 degrees is too much. A normal at 91
    // degrees is refused even with a limit of 180. The last two rows fail on distance alone, their
    // normals being equal.
    const std::vector<Case> cases = {
        {10, 1, 20, 1},   {30, 1, 20, 0},     {89.9, 1, 90, 1}, {91, 1, 180, 0},
        {0, 1, 0, 1},     {0.1, 1, 0, 0},     {0, 0.0009, 60, 0}, {0, 0, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.normalAngle) + " degrees, limit " + std::to_string(c.maximumAngle));
        const auto [source, target] = pair(c.normalAngle);
        // A single iteration, so the count comes from pairing the points where they were placed.
        const ICPResult result = ICP(source, target, RigidTransform(), {c.maximumDistance, c.maximumAngle}, {1, 0, 0});
        EXPECT_EQ(result.matchedPoints, c.matched);
    }
}

TEST(ICP, RefusesPointsWithoutNormals) {
    const PointCloud good = Testing::TerrainScan(100, 0, 100, 0, RigidTransform(), 5);
    PointCloud bare = good;
    bare.normals_.clear();
    PointCloud short_ = good;
    // One normal fewer than points: having some normals is not enough, there must be one for each
    // point.
    short_.normals_.pop_back();
    const PointCloud empty;
    const std::string sourceMessage = "Cannot run ICP.  The source points have no normals.";
    const std::string targetMessage = "Cannot run ICP.  The target points have no normals.";
    struct Case {
        const PointCloud& source;
        const PointCloud& target;
        const std::string& message;
    };
    // When both sides lack normals the source is reported, so it is checked first. An empty cloud
    // is refused as well, with the message about normals.
    for (const Case& c : std::vector<Case>{{bare, good, sourceMessage},
                                           {short_, good, sourceMessage},
                                           {empty, good, sourceMessage},
                                           {bare, bare, sourceMessage},
                                           {good, bare, targetMessage},
                                           {good, empty, targetMessage}}) {
        EXPECT_EQ(Testing::ThrownMessage([&] { ICP(c.source, c.target, RigidTransform(), {1, 60}, {10, 0, 0}); }),
                  c.message);
        // The mesh form must refuse the same rows with the same words.
        EXPECT_EQ(Testing::ThrownMessage(
                      [&] { ICP(ToMesh(c.source), ToMesh(c.target), RigidTransform(), {1, 60}, {10, 0, 0}); }),
                  c.message);
    }
}

TEST(ICP, EmptyProgressFunctionFailsAtTheFirstIteration) {
    const PointCloud cloud = Testing::TerrainScan(100, 0, 100, 0, RigidTransform(), 6);
    // Calling an empty std::function throws std::bad_function_call. The next line runs no
    // iteration, so the function is not called and nothing is thrown.
    EXPECT_THROW(ICP(cloud, cloud, RigidTransform(), {1, 60}, {10, 0, 0}, ICPProgress()), std::bad_function_call);
    EXPECT_NO_THROW(ICP(cloud, cloud, RigidTransform(), {1, 60}, {0, 0, 0}, ICPProgress()));
}

// Real range scans: each is cut into two overlapping parts, one of them moved.
TEST(ICP, AlignsPartsOfRealScans) {
    struct Case {
        const char* file;
        double voxelSize;
        RigidTransform motion;
        double maximumDistance, rotationTolerance, translationTolerance;
    };
    // The second scan uses much smaller units, so its voxel size, shift, reach and translation
    // tolerance shrink with it. The rotation tolerance does not depend on the units.
    const std::vector<Case> cases = {
        {"surface_matching/data/parasaurolophus_low_normals2.ply", 1.5, Motion({1, 1, 0}, 6, {6, -4, 3}), 15, 0.1,
         0.1},
        {"viz/data/bunny.ply", 0.001, Motion({0, 1, 1}, 6, {0.006, 0.004, -0.003}), 0.02, 0.2, 0.0005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const PointCloud scan = Testing::ExampleScan(c.file, c.voxelSize, {0, 0, 1});
        const Testing::Parts parts = Testing::CutWithOverlap(scan, 0.5, c.motion);
        // Starts from the identity without a rough run. That works only because the motion is
        // small, 6 degrees and a shift shorter than the reach.
        const ICPResult result = ICP(parts.source, parts.target, RigidTransform(), {c.maximumDistance, 60},
                                     {100, 1e-12, 0});
        EXPECT_LT(RotationError(result.transform, c.motion), c.rotationTolerance);
        EXPECT_LT(TranslationError(result.transform, c.motion), c.translationTolerance);
        // Guards against a transform that rests on a few chance pairs; the parts overlap only
        // partly, so a ratio near 1 is not expected.
        EXPECT_GT(result.matchRatio, 0.4);
    }
}

} // namespace
} // namespace Kor::Geometry::Registration
