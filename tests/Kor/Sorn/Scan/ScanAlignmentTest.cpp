/*
 * Checks how turntable captures are brought into one frame when the calibrated turntable and the
 * recorded angles are both slightly wrong. MakeCaptures simulates clouds with the true turntable
 * and the true angles, while the aligner is given only the calibrated turntable and the recorded
 * angles; the result is then measured against the truth. The tests call AlignTurntableCaptures
 * directly, go through a Scan with files on disk, and cover scans with nothing to align and clouds
 * that are too large.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "Kor/Geometry/PointCloud.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFixture.h"
#include "Kor/Sorn/Scan/TurntableCaptures.h"
#include "Kor/Sorn/Scan/TurntableAlignment.h"
#include "Support/LogCapture.h"

namespace Kor::Sorn {
namespace {

using Kor::Geometry::PointCloud;
using Kor::Testing::ScanWorkspace;

// The turntable as it really stands: the calibrated one (the workspace's) is off by a little
// more than a calibration would leave, 0.3 degrees in its axis and 0.6 mm at its centre.
Turntable TrueTurntable() {
    Turntable truth = ScanWorkspace::CalibratedTurntable();
    // The two offsets have lengths of about 0.0054 radians, or 0.31 degrees, and 0.58 mm.
    truth.rotation += cv::Vec3d(0.003, -0.004, 0.002);
    truth.translation += cv::Vec3d(0.4, -0.3, 0.3);
    return truth;
}

// The table reports each angle up to a degree off.
const std::vector<double> angleErrors = {0, 0.8, -1.0, 0.5, -0.6, 0.9, -0.8, 0.3};

struct Captures {
    PointCloud object;
    std::vector<double> trueAngles;
    std::vector<double> recordedAngles;
    std::vector<PointCloud> clouds;
};

// Builds the clouds from the truth and keeps beside them what the table would report. For example,
// 45 is recorded as 45 but captured at 45.8, and 90 is captured at 89. The errors repeat after
// eight captures.
Captures MakeCaptures(const std::vector<double>& angles, double noise, double spacing = 1.0) {
    Captures captures;
    const Turntable truth = TrueTurntable();
    captures.object = Kor::Testing::LumpyObject(truth, spacing);
    for (std::size_t i = 0; i < angles.size(); ++i) {
        captures.trueAngles.push_back(angles[i] + angleErrors[i % angleErrors.size()]);
        captures.recordedAngles.push_back(angles[i]);
        captures.clouds.push_back(Kor::Testing::TurntableCapture(captures.object, truth, captures.trueAngles[i],
                                                                 noise, static_cast<unsigned>(i)));
    }
    return captures;
}

// Where the captures would stand with the turntable alone: the baseline that the alignment has to
// improve on.
std::vector<RigidTransform> TurntablePlacements(const std::vector<double>& angles) {
    std::vector<RigidTransform> placements;
    for (const double angle : angles) {
        placements.push_back(ScanWorkspace::CalibratedTurntable().ObjectToWorld(angle));
    }
    return placements;
}

TEST(ScanAlignmentTest, TurntableCapturesAreAlignedWithinATenthOfAMillimetre) {
    const Captures captures = MakeCaptures({0, 45, 90, 135, 180, 225, 270, 315}, 0.02);
    std::vector<std::string> reports;
    const std::vector<RigidTransform> aligned = AlignTurntableCaptures(
        captures.clouds, captures.recordedAngles, ScanWorkspace::CalibratedTurntable(),
        [&](const std::string& text) { reports.push_back(text); });

    const auto prior = Kor::Testing::WorstRelativeError(TurntablePlacements(captures.recordedAngles),
                                                        TrueTurntable(), captures.trueAngles, captures.object);
    const auto error =
        Kor::Testing::WorstRelativeError(aligned, TrueTurntable(), captures.trueAngles, captures.object);
    // Guards the test itself: if the starting error were already small, the limits below would
    // pass without any alignment.
    EXPECT_GT(prior.distance, 1.0) << "the turntable alone should leave a visible error";
    EXPECT_LT(error.distance, 0.1);
    EXPECT_LT(error.degrees, 0.1);
    // One report per capture, in order and counted from 1, whereas the log lines read in the next
    // test count from 0.
    EXPECT_EQ(reports, (std::vector<std::string>{"Aligning scan 1", "Aligning scan 2", "Aligning scan 3",
                                                 "Aligning scan 4", "Aligning scan 5", "Aligning scan 6",
                                                 "Aligning scan 7", "Aligning scan 8"}));
}

// Each capture is matched with the next two captures on the table as long as they are at most 90
// degrees away; a capture without normals is no partner, and the one after it is tried instead.
TEST(ScanAlignmentTest, CapturesArePairedWithTheirTurntableNeighbours) {
    struct Case {
        const char* name;
        std::vector<double> angles;
        std::vector<int> withoutNormals;
        std::vector<std::string> pairs;
    };
    // The search for partners stops at the first one that is too far away. With -60, 0 and 60,
    // capture 2 first meets capture 0, 120 degrees on, and so does not go on to capture 1, though
    // that is only 60 degrees away. In the full turn, capture 7 at 315 wraps round to captures 0
    // and 1, which are 45 and 90 degrees on.
    const Case cases[] = {
        {"two captures pair both ways, the third candidate is the capture itself", {0, 45}, {},
         {"0 to scan 1", "1 to scan 0"}},
        {"the last of a full turn pairs with the first two", {0, 45, 90, 135, 180, 225, 270, 315}, {},
         {"0 to scan 1", "0 to scan 2", "1 to scan 2", "1 to scan 3", "2 to scan 3", "2 to scan 4", "3 to scan 4",
          "3 to scan 5", "4 to scan 5", "4 to scan 6", "5 to scan 6", "5 to scan 7", "6 to scan 7", "6 to scan 0",
          "7 to scan 0", "7 to scan 1"}},
        {"60 degrees apart: not across 120 degrees, so the last capture has no pair of its own", {-60, 0, 60}, {},
         {"0 to scan 1", "1 to scan 2", "1 to scan 0"}},
        {"exactly 90 degrees still pairs", {0, 90, 180, 270}, {},
         {"0 to scan 1", "1 to scan 2", "2 to scan 3", "3 to scan 0"}},
        {"a capture without normals is skipped as a partner and as a source", {0, 30, 60}, {1},
         {"0 to scan 2", "2 to scan 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No noise and twice the default spacing: only the choice of pairs matters here, not the
        // accuracy.
        Captures captures = MakeCaptures(c.angles, 0, 2.0);
        for (const int i : c.withoutNormals) {
            captures.clouds[static_cast<std::size_t>(i)].normals_.clear();
        }
        Kor::Testing::LogCapture log;
        const std::vector<RigidTransform> aligned = AlignTurntableCaptures(
            captures.clouds, captures.recordedAngles, ScanWorkspace::CalibratedTurntable(), [](const std::string&) {});
        std::vector<std::string> pairs;
        for (const std::string& text : log.Texts()) {
            if (text.rfind("Aligning scan ", 0) == 0) {
                // The prefix is 14 characters long, so "Aligning scan 0 to scan 1" leaves "0 to
                // scan 1".
                pairs.push_back(text.substr(14));
            }
        }
        EXPECT_EQ(pairs, c.pairs);
        // Left out of every pair, such a capture keeps exactly its calibrated placement, so the
        // comparison needs no tolerance.
        for (const int i : c.withoutNormals) {
            EXPECT_EQ(aligned[static_cast<std::size_t>(i)],
                      ScanWorkspace::CalibratedTurntable().ObjectToWorld(c.angles[static_cast<std::size_t>(i)]));
        }
    }
}

// Through the scan: the angles recorded with the images and the capture meshes on disk.
TEST(ScanAlignmentTest, ScanAlignsItsCaptureFiles) {
    ScanWorkspace workspace;
    const auto scan = workspace.MakeScan(Kor::Testing::TurntableRequest(360, 8));
    const Captures captures = MakeCaptures({0, 45, 90, 135, 180, 225, 270, 315}, 0.02);
    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(9));
    // Written last to first, so the result must follow the capture index and not the order of
    // arrival. AddImage is what gives the scan each recorded angle; the flat image is only its
    // carrier.
    for (int i = 7; i >= 0; --i) {
        captures.clouds[static_cast<std::size_t>(i)].Write(scan->CaptureFilename(i), true, false);
        scan->AddImage(image, 0, 0, 0, 0, i, captures.recordedAngles[static_cast<std::size_t>(i)]);
    }
    int reports = 0;
    const std::vector<RigidTransform> aligned = scan->AlignScans([&](const std::string&) { ++reports; });

    const auto error =
        Kor::Testing::WorstRelativeError(aligned, TrueTurntable(), captures.trueAngles, captures.object);
    EXPECT_LT(error.distance, 0.1);
    EXPECT_LT(error.degrees, 0.1);
    EXPECT_EQ(reports, scan->AlignmentSteps());
}

TEST(ScanAlignmentTest, ScansThatNeedNoAlignmentReadNoFile) {
    struct Case {
        const char* name;
        Settings::Scan request;
        double angle;
        RigidTransform expected;
    };
    // No capture mesh is written for either scan, so the placements have to come from the request
    // and the recorded angle alone. The angle 40 must be ignored without a turntable and used with
    // one.
    const Case cases[] = {
        {"no turntable: the identity", {}, 40, RigidTransform()},
        {"one turntable capture: its turntable placement", Kor::Testing::TurntableRequest(5, 3), 40,
         ScanWorkspace::CalibratedTurntable().ObjectToWorld(40)},
    };
    ScanWorkspace workspace;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = workspace.MakeScan(c.request);
        scan->AddImage(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 0, 0, 0, 0, 0, c.angle);
        int reports = 0;
        const std::vector<RigidTransform> aligned = scan->AlignScans([&](const std::string&) { ++reports; });
        EXPECT_EQ(aligned, std::vector<RigidTransform>{c.expected});
        EXPECT_EQ(reports, 0);
    }
}

TEST(ScanAlignmentTest, LargeCloudsAreThinnedToFiftyThousandPoints) {
    // Lays the points out in rows of 250, 0.5 apart: index 251 lands at (0.5, 0.5).
    const auto grid = [](std::size_t count) {
        PointCloud cloud;
        for (std::size_t i = 0; i < count; ++i) {
            cloud.points_.emplace_back(0.5 * static_cast<double>(i % 250), 0.5 * static_cast<double>(i / 250), 0);
        }
        return cloud;
    };
    // Exactly at the limit the cloud still keeps its full number of points.
    EXPECT_EQ(LimitAlignmentPoints(grid(maximumAlignmentPoints)).points_.size(), maximumAlignmentPoints);
    // One point more brings in the thinning with a voxel of size 1. Up to 2 by 2 grid points share
    // such a voxel, so about a quarter of the points is left, well below the limit.
    const PointCloud over = grid(maximumAlignmentPoints + 1);
    EXPECT_EQ(LimitAlignmentPoints(over).points_.size(), over.VoxelDownSample(1).points_.size());
    EXPECT_LE(LimitAlignmentPoints(over).points_.size(), maximumAlignmentPoints);
}

} // namespace
} // namespace Kor::Sorn
