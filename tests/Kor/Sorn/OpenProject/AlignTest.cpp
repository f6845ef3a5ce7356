#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Core/System.h"
#include "Kor/Sorn/Operations/Align.h"
#include "Kor/Sorn/Operations/AlignSteps.h"
#include "OpenProjectFixture.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"
#include "tests/Kor/Geometry/Registration/RegistrationFixtures.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Testing::Motion;
using Testing::RotationError;
using Testing::TranslationError;

struct Report {
    std::string text;
    std::int32_t step;
    std::int32_t total;
    bool operator==(const Report& other) const {
        return text == other.text && step == other.step && total == other.total;
    }
};

std::ostream& operator<<(std::ostream& stream, const Report& report) {
    return stream << "(" << report.text << ", " << report.step << ", " << report.total << ")";
}

// A project whose source groups lie in a rotated and moved plain group, the parent (group 1), and
// whose target scans lie at the root. The scans hold noise-free parts of the terrain of the
// registration tests, stored in frames of their own.
class AlignTest : public Testing::OpenProjectFixture {
protected:
    AlignTest() {
        auto& group = open->project.NewGroup(0, "Parent", true, false, {});
        const auto pose = Motion({1, 2, -1}, 40, {15, -30, 8});
        group.rotation = RotationVector(pose.rotation);
        group.translation = pose.translation;
        parent = group.index;
    }

    // A scan group placed at groupPose in its parent, holding the terrain for x in [xMin, xMax];
    // moving the source group (a child of parent) by truth in the parent's frame puts the
    // stored cloud onto the terrain. Target scans use the identity as truth.
    std::int32_t AddScan(std::int32_t parentGroup, double xMin, double xMax, const RigidTransform& groupPose,
                         const RigidTransform& truth, std::uint32_t seed, std::size_t count = 6000) {
        const std::int32_t scan = nextScan++;
        auto& group = open->project.NewScan(parentGroup, scan, "", true, false, {});
        group.rotation = RotationVector(groupPose.rotation);
        group.translation = groupPose.translation;
        const auto P = open->project.GroupToWorld(parent);
        const auto storedToWorld = P.Apply(truth).Apply(P.Invert()).Apply(open->project.GroupToWorld(group.index));
        fs::create_directories(workspace.ScanDirectory(index, scan));
        Testing::TerrainScan(count, xMin, xMax, 0, storedToWorld, seed).Write(workspace.ScanFilename(index, scan), true,
                                                                              false);
        return group.index;
    }

    RigidTransform Run(const json& request) { return Run(request.get<Settings::Align>()); }
    RigidTransform Run(const Settings::Align& request) {
        return Align(request, open->project, workspace,
                     [this](const std::string& text, std::int32_t step, std::int32_t total) {
                         reports.push_back({text, step, total});
                     });
    }

    std::int32_t parent = 0;
    std::int32_t nextScan = 1;
    std::vector<Report> reports;
};

// The request for source and target with the members of steps added.
json Request(std::int32_t source, std::int32_t target, const json& steps = json::object()) {
    json request = {{"source", source}, {"target", target}};
    request.update(steps);
    return request;
}

json Icp(double distance) { return {{"method", "ICP"}, {"icp", {{"matchDistance", distance}}}}; }

// Four points spread in all three directions, carried by motion.
std::vector<float> PointPairs(const RigidTransform& motion, std::size_t count = 4) {
    const cv::Vec3d points[] = {{0, 0, 0}, {40, 0, 5}, {0, 30, -10}, {10, 20, 35}, {-25, 5, 12}};
    std::vector<float> values;
    for (std::size_t i = 0; i < count; ++i) {
        const cv::Vec3d q = motion.rotation * points[i] + motion.translation;
        for (const double v : {points[i][0], points[i][1], points[i][2], q[0], q[1], q[2]}) {
            values.push_back(static_cast<float>(v));
        }
    }
    return values;
}

TEST_F(AlignTest, RefusedRequestsSayWhy) {
    const auto truth = Motion({0, 0, 1}, 3, {1, 0, 0});
    const std::int32_t source = AddScan(parent, 0, 60, RigidTransform(), truth, 1);
    const std::int32_t target = AddScan(0, 40, 100, RigidTransform(), RigidTransform(), 2);
    const std::int32_t empty = open->project.NewGroup(0, "Empty", true, false, {}).index;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto pointsWithNan = PointPairs(truth);
    pointsWithNan[4] = nan;
    // Far beyond every match distance: ICP finds no pair at all.
    const std::int32_t distant = AddScan(0, 0, 50, RigidTransform(), Motion({0, 0, 1}, 0, {5000, 0, 0}), 3, 2000);
    const struct {
        const char* name;
        json request;
        std::string message;
    } rows[] = {
        {"source 0", Request(0, target), "Cannot align scans.  The source and target group indexes must be positive."},
        {"target negative", Request(source, -3),
         "Cannot align scans.  The source and target group indexes must be positive."},
        {"source is target", Request(source, source), "Cannot align a group with one of its subgroups."},
        {"target inside source", Request(parent, source), "Cannot align a group with one of its subgroups."},
        {"source without scans", Request(empty, target), "Cannot run alignment.  There are no source scans."},
        {"target without scans", Request(source, empty), "Cannot run alignment.  There are no target scans."},
        {"fast global", Request(source, target, {{"rough", {{"method", "FastGlobal"}}}}),
         "Unhandled rough alignment method."},
        {"points absent", Request(source, target, {{"rough", {{"method", "Points"}}}}),
         "Point-based rough alignment was selected but no points were provided."},
        {"17 numbers",
         Request(source, target,
                 {{"rough", {{"method", "Points"}, {"points", {{"points", std::vector<float>(17, 1.0f)}}}}}}),
         "Point-based rough alignment needs at least 3 point pairs (18 numbers), but 17 numbers were provided."},
        {"no ICP match", Request(source, distant, {{"fine", Icp(2)}}),
         "Alignment failed.  Only 0.0% of the source points lie within the match distance of the target in the pose "
         "found, too little overlap for an alignment."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Testing::ThrownMessage([&] { Run(row.request); }), row.message);
    }

    // Requests read from JSON cannot hold these; requests made in the program can.
    auto request = Request(source, target).get<Settings::Align>();
    request.rough = Settings::Align::Rough{Settings::Align::Rough::Points, std::nullopt,
                                           Settings::Align::Points{pointsWithNan, std::nullopt, std::nullopt, true}};
    EXPECT_EQ(Testing::ThrownMessage([&] { Run(request); }),
              "Cannot run alignment.  The point pairs hold a value that is not a finite number.");
    request.rough.reset();
    Settings::Align::Fine::Transform initial;
    initial.rotation = {0, 0, 0};
    initial.translation = {std::nan(""), 0, 0};
    request.fine = Settings::Align::Fine{Settings::Align::Fine::None, std::nullopt, initial};
    EXPECT_EQ(Testing::ThrownMessage([&] { Run(request); }),
              "Cannot run alignment.  The initial transform holds a value that is not a finite number.");
}

// Point pairs that leave the pose open, or carry it beyond the coordinates a scan can hold,
// would give an arbitrary or unusable transform; with every pair used and with RANSAC alike.
TEST_F(AlignTest, PointPairsThatDoNotDetermineAPoseAreRefused) {
    const std::int32_t source = AddScan(parent, 0, 60, RigidTransform(), RigidTransform(), 1, 100);
    const std::int32_t target = AddScan(0, 40, 100, RigidTransform(), RigidTransform(), 2, 100);
    const auto pairs = [](const std::vector<cv::Vec3d>& first, const std::vector<cv::Vec3d>& second) {
        std::vector<float> values;
        for (std::size_t i = 0; i < first.size(); ++i) {
            for (const double v : {first[i][0], first[i][1], first[i][2], second[i][0], second[i][1], second[i][2]}) {
                values.push_back(static_cast<float>(v));
            }
        }
        return values;
    };
    const std::vector<cv::Vec3d> spread = {{0, 0, 0}, {40, 0, 5}, {0, 30, -10}, {10, 20, 35}};
    const std::vector<cv::Vec3d> shifted = {{5, 0, 0}, {45, 0, 5}, {5, 30, -10}, {15, 20, 35}};
    const std::vector<cv::Vec3d> onePlace(4, cv::Vec3d(1, 2, 3));
    const std::vector<cv::Vec3d> otherPlace(4, cv::Vec3d(-4, 5, 6));
    const std::vector<cv::Vec3d> line = {{0, 0, 0}, {10, 10, 10}, {20, 20, 20}, {35, 35, 35}};
    const std::vector<cv::Vec3d> turnedLine = {{0, 0, 0}, {-10, 10, 10}, {-20, 20, 20}, {-35, 35, 35}};
    // Almost a line: 1 µm off a line 50 mm long.
    const std::vector<cv::Vec3d> thinLine = {{0, 0, 0}, {25, 0, 0.001}, {50, 0, 0}, {10, 0, 0}};
    // The same shape near either end of float: 6e38 apart.
    const std::vector<cv::Vec3d> nearTop = {{3e38, 0, 0}, {3e38, 1e37, 0}, {3e38, 0, 1e37}, {2.9e38, 0, 0}};
    const std::vector<cv::Vec3d> nearBottom = {{-3e38, 0, 0}, {-3e38, 1e37, 0}, {-3e38, 0, 1e37}, {-3.1e38, 0, 0}};
    const std::vector<cv::Vec3d> huge = {{0, 0, 0}, {3e38, 0, 0}, {0, 3e38, 0}, {0, 0, 3e38}};
    const std::vector<cv::Vec3d> hugeTurned = {{0, 0, 0}, {0, 3e38, 0}, {-3e38, 0, 0}, {0, 0, 3e38}};
    const std::string undetermined =
        "Cannot run alignment.  The point pairs do not determine a pose: their points lie on one line or at one place.";
    const std::string unreachable =
        "Cannot run alignment.  The point pairs give a translation beyond the range of coordinates.";
    const struct {
        const char* name;
        std::vector<float> points;
        std::string message; // empty: aligned
    } rows[] = {
        {"spread points", pairs(spread, shifted), ""},
        {"every pair at one place", pairs(onePlace, otherPlace), undetermined},
        {"source points at one place", pairs(onePlace, shifted), undetermined},
        {"collinear pairs", pairs(line, turnedLine), undetermined},
        {"nearly collinear pairs", pairs(thinLine, thinLine), undetermined},
        {"pairs near both ends of float", pairs(nearTop, nearBottom), unreachable},
        {"huge but sound pairs", pairs(huge, hugeTurned), ""},
    };
    for (const auto& row : rows) {
        for (const bool all : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (all ? ", every pair" : ", RANSAC"));
            const json request = Request(
                source, target,
                {{"rough", {{"method", "Points"}, {"points", {{"points", row.points}, {"useAllPoints", all}}}}}});
            EXPECT_EQ(Testing::ThrownMessage([&] { Run(request); }),
                      row.message.empty() ? "no exception" : row.message);
        }
    }
}

TEST_F(AlignTest, StepsAreCountedAndReportedInOrder) {
    const auto truth = Motion({1, 0, 1}, 2, {0.5, -0.5, 0.3});
    const std::int32_t oneSource = AddScan(parent, 0, 100, Motion({0, 1, 0}, 10, {3, 4, 5}), truth, 4);
    const std::int32_t twoSources = open->project.NewGroup(parent, "Two", true, false, {}).index;
    AddScan(twoSources, 0, 50, RigidTransform(), truth, 5);
    AddScan(twoSources, 50, 100, Motion({0, 0, 1}, -20, {1, 2, 3}), truth, 6);
    // Whole overlap, so that the rough step finds its inliers whatever it samples.
    const std::int32_t target = AddScan(0, 0, 100, RigidTransform(), RigidTransform(), 7);

    const json points = {{"method", "Points"}, {"points", {{"points", PointPairs(truth)}}}};
    const struct {
        const char* name;
        json request;
        std::vector<Report> expected;
    } rows[] = {
        {"nothing asked", Request(oneSource, target), {}},
        {"points only", Request(oneSource, target, {{"rough", points}}),
         {{"Point pair alignment", 0, 3}}},
        {"ICP only",
         Request(oneSource, target, {{"fine", Icp(2)}}),
         {{"Loading scans", 0, 4}, {"Loading scans", 1, 4}, {"ICP alignment", 2, 4}, {"ICP alignment", 3, 4},
          {"ICP alignment", 4, 4}}},
        {"RANSAC and ICP, 2 source scans and 1 target scan",
         Request(twoSources, target, {{"rough", {{"method", "Ransac"}}}, {"fine", Icp(2)}}),
         {{"Loading scans", 0, 6}, {"Loading scans", 1, 6}, {"Loading scans", 2, 6}, {"RANSAC alignment", 3, 6},
          {"ICP alignment", 4, 6}, {"ICP alignment", 5, 6}, {"ICP alignment", 6, 6}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reports.clear();
        Run(row.request);
        // The ICP iterations repeat the report of their step without moving on.
        std::vector<Report> distinct;
        for (const auto& report : reports) {
            if (distinct.empty() || !(distinct.back() == report)) {
                distinct.push_back(report);
            }
        }
        EXPECT_EQ(distinct, row.expected);
    }
}

// The result, composed after the source group's own transform, must place the source on the
// target whether the source side is one scan (kept in its own frame) or several (merged in the
// world), and whatever frame the source's parent has.
TEST_F(AlignTest, TheResultPlacesTheSourceInItsParentsFrame) {
    const auto truth = Motion({1, -1, 2}, 4, {1.5, -2, 0.5});
    const std::int32_t oneSource = AddScan(parent, 0, 70, Motion({0, 1, 0}, 25, {-10, 4, 5}), truth, 11);
    const std::int32_t twoSources = open->project.NewGroup(parent, "Two", true, false, {}).index;
    AddScan(twoSources, 0, 35, Motion({1, 0, 0}, -15, {2, 0, 1}), truth, 12);
    AddScan(twoSources, 35, 70, Motion({0, 0, 1}, 30, {0, 3, 0}), truth, 13);
    const std::int32_t target = AddScan(0, 30, 100, Motion({0, 0, 1}, 5, {0, 1, 0}), RigidTransform(), 14);
    const auto P = open->project.GroupToWorld(parent);

    // A motion that maps whole-number points to whole-number points, so that the float pairs
    // hold it exactly.
    const RigidTransform quarterTurn(cv::Matx33d(0, -1, 0, 1, 0, 0, 0, 0, 1), cv::Vec3d(7, -3, 2));
    const json points = {{"method", "Points"}, {"points", {{"points", PointPairs(quarterTurn)}}}};
    const json allPoints = {{"method", "Points"}, {"points", {{"points", PointPairs(quarterTurn, 5)}, {"useAllPoints", true}}}};
    const json initial = {{"method", "None"},
                          {"initialTransform", {{"rotation", {0.1, -0.2, 0.3}}, {"translation", {4, 5, 6}}}}};
    const json initialTwoAngles = {{"method", "None"},
                                   {"initialTransform", {{"rotation", {0.1, -0.2}}, {"translation", {4, 5, 6}}}}};
    const struct {
        const char* name;
        json request;
        RigidTransform expected;
        double tolerance;  // in mm and degrees
    } rows[] = {
        {"nothing asked", Request(oneSource, target), RigidTransform(), 0},
        {"initial transform given back", Request(oneSource, target, {{"fine", initial}}),
         RigidTransform(cv::Vec3d(0.1, -0.2, 0.3), cv::Vec3d(4, 5, 6)), 1e-9},
        {"initial rotation of 2 numbers", Request(oneSource, target, {{"fine", initialTwoAngles}}),
         RigidTransform(cv::Vec3d(0, 0, 0), cv::Vec3d(4, 5, 6)), 1e-9},
        // Picked pairs are world points: the result is the world motion seen from the parent.
        {"points", Request(oneSource, target, {{"rough", points}}),
         P.Invert().Apply(quarterTurn).Apply(P), 1e-9},
        {"all points", Request(oneSource, target, {{"rough", allPoints}}),
         P.Invert().Apply(quarterTurn).Apply(P), 1e-9},
        {"ICP, one source scan", Request(oneSource, target, {{"fine", Icp(2)}}), truth, 0.02},
        {"ICP, two source scans", Request(twoSources, target, {{"fine", Icp(2)}}), truth, 0.02},
        {"ICP from an initial transform",
         Request(oneSource, target, {{"fine", {{"method", "ICP"},
                                {"initialTransform", {{"rotation", {0, 0, 0.05}}, {"translation", {1, 1, 0}}}}}}}),
         truth, 0.02},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = Run(row.request);
        EXPECT_LE(TranslationError(result, row.expected), row.tolerance) << result;
        EXPECT_LE(RotationError(result, row.expected), row.tolerance) << result;
    }
}

TEST_F(AlignTest, NothingAskedReadsNoFileAndReportsNothing) {
    const std::int32_t source = AddScan(parent, 0, 50, RigidTransform(), RigidTransform(), 21, 100);
    const std::int32_t target = AddScan(0, 0, 50, RigidTransform(), RigidTransform(), 22, 100);
    fs::remove_all(workspace.ScansDirectory(index));
    EXPECT_EQ(Run(Request(source, target)), RigidTransform());
    const auto result = Run(Request(source, target, {{"rough", {{"method", "None"}}}, {"fine", {{"method", "None"}}}}));
    EXPECT_LT(TranslationError(result, RigidTransform()), 1e-12);
    EXPECT_LT(RotationError(result, RigidTransform()), 1e-12);
    EXPECT_TRUE(reports.empty());
}

// Progress is the caller's to give: an empty function fails at the first report, and only there.
TEST_F(AlignTest, AnEmptyProgressFunctionFailsAtTheFirstReport) {
    const auto truth = Motion({0, 0, 1}, 2, {1, 0, 0});
    const std::int32_t source = AddScan(parent, 0, 60, RigidTransform(), truth, 23, 500);
    const std::int32_t target = AddScan(0, 0, 60, RigidTransform(), RigidTransform(), 24, 500);
    const auto run = [&](const json& request) {
        return Align(request.get<Settings::Align>(), open->project, workspace, {});
    };
    EXPECT_EQ(run(Request(source, target)), RigidTransform());
    const json points = {{"method", "Points"}, {"points", {{"points", PointPairs(truth)}}}};
    EXPECT_THROW(run(Request(source, target, {{"rough", points}})), std::bad_function_call);
    EXPECT_THROW(run(Request(source, target, {{"fine", Icp(2)}})), std::bad_function_call);
}

// Two overlapping halves of a real range scan, 30 degrees and 20 mm apart, the source below the
// rotated parent. RANSAC is random, so what is checked is how often it succeeds.
TEST_F(AlignTest, RansacAndIcpAlignPartsOfARealScan) {
    constexpr double voxel = 4;
    const auto scan = Testing::ExampleScan("surface_matching/data/parasaurolophus_low_normals2.ply", voxel);
    const auto pose = Motion({1, 1, 0}, 30, {20, 0, 0});
    const auto parts = Testing::CutWithOverlap(scan, 0.5, pose);
    const std::int32_t source = open->project.NewScan(parent, nextScan, "", true, false, {}).index;
    fs::create_directories(workspace.ScanDirectory(index, nextScan));
    parts.source.Write(workspace.ScanFilename(index, nextScan++), true, false);
    const std::int32_t target = open->project.NewScan(0, nextScan, "", true, false, {}).index;
    fs::create_directories(workspace.ScanDirectory(index, nextScan));
    parts.target.Write(workspace.ScanFilename(index, nextScan++), true, false);
    // world = P · result · stored must equal pose · stored.
    const auto expected = open->project.GroupToWorld(parent).Invert().Apply(pose);

    const json request = Request(source, target, {{"rough", {{"method", "Ransac"},
                    {"ransac", {{"maximumFeatureRadius", 5 * voxel}, {"maximumMatchDistance", 2 * voxel}}}}},
         {"fine", Icp(voxel)}});
    int aligned = 0;
    for (int run = 0; run < 20; ++run) {
        try {
            const auto result = Run(request);
            const double mm = TranslationError(result, expected), degrees = RotationError(result, expected);
            aligned += mm <= 0.05 && degrees <= 0.05 ? 1 : 0;
            if (!(mm <= 0.05 && degrees <= 0.05)) {
                std::cout << "run " << run << ": " << mm << " mm, " << degrees << " degrees\n";
            }
        } catch (const Kor::Exception& error) {
            std::cout << "run " << run << ": " << error.Message() << "\n";
        }
    }
    EXPECT_GE(aligned, 18);
}

// The answer tells how well the final match fits, and a match that leaves almost no overlap
// fails instead of passing for an alignment: views that share a strip of 4 % of the source give
// no pose worth trusting.
TEST_F(AlignTest, TheFinalMatchTellsItsFitAndFailsWithoutOverlap) {
    const AlignProgress ignore = [](const std::string&, std::int32_t, std::int32_t) {};
    const auto truth = Motion({0, 0, 1}, 1, {0.5, -0.5, 0.2});
    const struct {
        const char* name;
        double targetStart; // the source spans x from 0 to 100, the target 100 mm from here
        bool aligned;
    } rows[] = {
        {"views sharing 40 %", 60, true},
        {"views sharing 20 %", 80, true},
        {"views sharing 4 %", 96, false},
    };
    std::uint32_t seed = 31;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int32_t source = AddScan(parent, 0, 100, RigidTransform(), truth, seed++);
        const std::int32_t target =
            AddScan(0, row.targetStart, row.targetStart + 100, RigidTransform(), RigidTransform(), seed++);
        const auto request = Request(source, target, {{"fine", Icp(2)}}).get<Settings::Align>();
        if (!row.aligned) {
            EXPECT_EQ(Testing::ThrownMessage([&] {
                          AlignGroups(request, open->project, workspace, ignore);
                      }).rfind("Alignment failed.  Only ", 0),
                      0U);
            continue;
        }
        const Testing::LogCapture log;
        const auto alignment = AlignGroups(request, open->project, workspace, ignore);
        // The fit travels in the answer; the log holds the steps' own lines alone.
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Alignment fit"));
        ASSERT_TRUE(alignment.fit);
        EXPECT_NEAR(alignment.fit->matchedFraction, (100 - row.targetStart) / 100, 0.05);
        // Noise-free points about 1.3 mm apart: well within half the match distance of 2 mm.
        EXPECT_LT(alignment.fit->inlierRmse, 1.0);
        EXPECT_LE(RotationError(alignment.transform, truth), 0.1);
    }
    // Picked pairs and a given transform match no points: no fit.
    const std::int32_t source = AddScan(parent, 0, 100, RigidTransform(), truth, seed++);
    const std::int32_t target = AddScan(0, 60, 160, RigidTransform(), RigidTransform(), seed++);
    const json points = {{"method", "Points"}, {"points", {{"points", PointPairs(truth)}}}};
    EXPECT_FALSE(AlignGroups(Request(source, target, {{"rough", points}}).get<Settings::Align>(), open->project,
                             workspace, ignore)
                     .fit);
}

} // namespace
} // namespace Kor::Sorn

namespace Kor::Sorn {
namespace {

// Points every 1/8 along a line of length 100, each four times: the voxel grids keep about
// 100 / size + 1 of them.
Geometry::PointCloud Line() {
    Geometry::PointCloud cloud;
    for (int copy = 0; copy < 4; ++copy) {
        for (int i = 0; i <= 800; ++i) {
            cloud.points_.emplace_back(i / 8.0, 0.01 * copy, 0);
        }
    }
    return cloud;
}

TEST(AlignDownsampleTest, TakesTheCoarsestFittingGridOrAFinerOneThatKeepsHalf) {
    const auto cloud = Line();
    const auto kept = [&](double size) { return cloud.VoxelDownSample(size).Size(); };
    // The counts the rows rely on.
    ASSERT_EQ(cloud.Size(), 3204u);
    ASSERT_LT(kept(1.5), 90u);
    ASSERT_GT(kept(1), 90u);
    ASSERT_LT(kept(1), 120u);
    ASSERT_GT(kept(0.75), 120u);
    ASSERT_LT(kept(0.75), 150u);
    ASSERT_LT(kept(0.5), 300u);
    ASSERT_GE(kept(0.5), 150u);
    ASSERT_LT(kept(0.125), 850u);
    const struct {
        const char* name;
        std::uint64_t maximum;
        double size;  // of the expected grid; 0 for the cloud itself
    } rows[] = {
        {"exactly the maximum", 3204, 0},
        {"size 1 fits, 0.75 does not", 120, 1},
        {"0.75 fits and keeps half", 150, 0.75},
        {"finer until half is kept", 300, 0.5},
        {"size 1 too many: next coarser that fits", 90, 1.5},
        {"the finest is best when none keeps half", 1700, 0.125},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = Downsample(cloud, row.maximum);
        EXPECT_EQ(result.points_, row.size == 0 ? cloud.points_ : cloud.VoxelDownSample(row.size).points_);
        EXPECT_LE(result.Size(), row.maximum);
    }
    EXPECT_EQ(Testing::ThrownMessage([&] { Downsample(cloud, 3); }),
              "Cannot run alignment.  There are too many points after downsampling.");
}

} // namespace
} // namespace Kor::Sorn

namespace Kor::Sorn {
namespace {

// The matrix that CloudCompare's command-line ICP finds to move the first cloud onto the second.
// The clouds are folder/source.ply and folder/target.ply.
RigidTransform CloudCompareIcp(const std::string& folder) {
    const auto run = RunCommand({"sh", "-c",
                                 "cd '" + folder + "' && QT_QPA_PLATFORM=offscreen timeout 300 CloudCompare -SILENT "
                                 "-AUTO_SAVE OFF -O source.ply -O target.ply -ICP -MIN_ERROR_DIFF 1e-8 -ITER 100 "
                                 "-OVERLAP 60"});
    if (run.exitStatus != 0) {
        throw std::runtime_error("CloudCompare failed: " + run.output);
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("source_REGISTRATION_MATRIX", 0) == 0) {
            std::istringstream text(Testing::ReadFileBytes(entry.path()));
            Eigen::Matrix4d matrix;
            for (int i = 0; i < 16; ++i) {
                text >> matrix(i / 4, i % 4);
            }
            return Testing::FromMatrix(matrix);
        }
    }
    throw std::runtime_error("CloudCompare wrote no registration matrix: " + run.output);
}

// From the same start, on the same clouds, the fine step lands at least as close to the truth
// as CloudCompare's point-to-point ICP does.
TEST_F(AlignTest, TheFineStepDoesAsWellAsCloudComparesIcpFromTheSameStart) {
    ASSERT_EQ(RunCommand({"sh", "-c", "command -v CloudCompare"}).exitStatus, 0)
        << "install cloudcompare (scripts/install-dependencies.sh)";
    const auto truth = Motion({1, 1, 3}, 2, {1, -0.5, 0.3});
    const std::int32_t source = AddScan(parent, 0, 70, Motion({0, 1, 0}, 20, {2, 3, 4}), truth, 31);
    const std::int32_t target = AddScan(0, 30, 100, RigidTransform(), RigidTransform(), 32);
    // Both clouds in world coordinates, where they stand now.
    const std::string folder = root / "CloudCompare";
    fs::create_directories(folder);
    for (const auto& [group, name] : {std::pair{source, "source.ply"}, std::pair{target, "target.ply"}}) {
        Geometry::PointCloud cloud(workspace.ScanFilename(index, open->project.FindGroup(group).scan));
        cloud.Transform(open->project.GroupToWorld(group), 1.0);
        cloud.Write(folder + "/" + name, true, false);
    }
    const auto P = open->project.GroupToWorld(parent);
    const auto worldTruth = P.Apply(truth).Apply(P.Invert());

    const auto theirs = CloudCompareIcp(folder);
    const auto ours = P.Apply(Run(Request(source, target, {{"fine", Icp(2)}}))).Apply(P.Invert());

    std::cout << "CloudCompare: " << TranslationError(theirs, worldTruth) << " mm, " << RotationError(theirs, worldTruth)
              << " degrees; ours: " << TranslationError(ours, worldTruth) << " mm, " << RotationError(ours, worldTruth)
              << " degrees from the truth\n";
    EXPECT_LE(TranslationError(ours, worldTruth), std::max(TranslationError(theirs, worldTruth), 0.02));
    EXPECT_LE(RotationError(ours, worldTruth), std::max(RotationError(theirs, worldTruth), 0.02));
}

} // namespace
} // namespace Kor::Sorn
