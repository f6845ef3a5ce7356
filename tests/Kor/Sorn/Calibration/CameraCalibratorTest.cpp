/*
 * Runs the real camera calibrator on planned card captures whose true camera geometry is known,
 * and compares the stored calibration with that truth. A second run with an unreachable limit
 * shows that a rejected calibration leaves the accepted one alone. The set-up of the run directory
 * is tested on its own by swapping a folder for a symbolic link before successive file calls,
 * which covers the moments between a check and its use.
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "CalibratorFixture.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/FileFaults.h"
#include "Support/PlannedCardCaptures.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using Kor::Sorn::Calibration::CameraCalibrator;
using Kor::Testing::CalibrationWorkspace;
using Kor::Testing::ReadFileBytes;

// Builds a new calibrator per call, which sets up the run directory afresh, feeds it the whole
// plan and returns the report. Only the RMSE limit varies between calls. A rejected run leaves by
// exception, so a returned report means that the workspace's result has been replaced.
std::string Calibrate(const CalibrationWorkspace& workspace, double maximumRmse) {
    CameraCalibrator calibrator("Cameras.json", workspace.result, workspace.run,
                                Kor::Sorn::Calibration::DefaultCards());
    for (const auto& capture : Kor::Testing::PlannedCardCaptures().captures) {
        calibrator.AddCapture(capture.image, capture.focus, capture.camera, capture.pose);
    }
    return calibrator.Calibrate([](const std::string&) {}, 0, maximumRmse, 2);
}

// Another process exchanges a folder on the way to the run directory with a link to a copy of it
// of the user's, at each call of a calibration's set-up in turn: the last run's files there are
// never deleted; the set-up empties the workspace's own run directory or fails naming the link.
TEST(CameraCalibratorTest, ASetUpIsLedOutOfTheWorkspaceByNoLink) {
    for (const std::string place : {"Temporary/Calibration", "Temporary"}) {
        std::int64_t exchanged = 0;
        // The loop has no bound of its own. It ends in the first round whose swapAt lies beyond
        // the last call of the set-up, and the assertion below stops it if that never comes.
        for (std::int64_t swapAt = 0;; ++swapAt) {
            ASSERT_LT(swapAt, 1000) << "the runs never end";
            SCOPED_TRACE(place + " exchanged before call " + std::to_string(swapAt));
            CalibrationWorkspace workspace;
            // Gives the set-up a file that it has to delete, so that a deletion in the wrong place
            // can be seen.
            Kor::Sorn::WriteBinary(workspace.run + "/Details/Results.txt", std::string("last run"));
            const std::string placed = workspace.root / place;
            const std::string outside = workspace.root / "Outside";
            const std::string link = workspace.root / "Link";
            // The copy has the same layout as the real folder, so a set-up led through the link
            // would find the paths it expects and delete files there. The snapshot is taken before
            // the swap is armed.
            fs::copy(placed, outside, fs::copy_options::recursive);
            fs::create_directory_symlink(outside, link);
            const std::string theirs = CalibrationWorkspace::Snapshot(outside);
            // When call swapAt is reached, the folder and the link trade names: the path to the
            // run directory then leads outside, and the real folder is found under the link's
            // name.
            Kor::Testing::FileFaults::ArmSwap(swapAt, placed, link, placed);
            const std::string failure = Kor::Testing::ThrownMessage([&] {
                // Construction alone runs under the swap, as that is where the run directory is
                // emptied and laid out.
                CameraCalibrator calibrator("Cameras.json", workspace.result, workspace.run,
                                            Kor::Sorn::Calibration::DefaultCards());
            });
            // Disarmed before the checks, whose own file calls would otherwise take part in the
            // swap.
            Kor::Testing::FileFaults::Disarm();
            const Kor::Testing::SwapReport swap = Kor::Testing::FileFaults::TakeSwap();
            if (swap.swapped) {
                ++exchanged;
                // Exchanging the names a second time undoes the swap. Without it the checks on the
                // run directory would look through the link into the outside copy, where
                // Results.txt still exists.
                ASSERT_EQ(renameat2(AT_FDCWD, placed.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
            }
            EXPECT_EQ(CalibrationWorkspace::Snapshot(outside), theirs);
            // Either outcome is allowed, depending on when the swap came: the workspace's own
            // directory was emptied, or the set-up refused the link.
            if (failure == "no exception") {
                EXPECT_FALSE(fs::exists(workspace.run + "/Details/Results.txt"));
                EXPECT_TRUE(fs::is_directory(workspace.run + "/Details"));
            } else {
                EXPECT_NE(failure.find(" is a symbolic link, which is never followed."), std::string::npos) << failure;
            }
            // Tested last, so the final round, in which no swap took place, is still checked as an
            // ordinary set-up.
            if (!swap.reached) {
                break;
            }
        }
        // Guards against an empty success: without one real exchange the rounds above would have
        // tested plain set-ups.
        EXPECT_GT(exchanged, 0) << place << " was never reached with the link in place";
    }
}

// The whole plan captured through a distorting lens by a known rig calibrates back to the rig; a
// run held to an impossible limit leaves the accepted calibration exactly as it was.
TEST(CameraCalibratorTest, PlannedCapturesCalibrateTheRig) {
    CalibrationWorkspace workspace;
    const std::string report = Calibrate(workspace, 5);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(report.rfind("Camera calibration results:", 0), 0u) << report;
    EXPECT_FALSE(fs::exists(workspace.run));
    for (const char* file : {"Cameras.json", "Details/Objects.bin", "Details/Observations.bin",
                             "Details/Parameters.json", "Details/Results.txt"}) {
        EXPECT_TRUE(fs::exists(workspace.result + "/" + file)) << file;
    }
    // The calibrator writes Cameras.json, not Result.txt, so the absence of the old file shows
    // that the folder was replaced as a whole and not merged into.
    EXPECT_FALSE(fs::exists(workspace.result + "/Result.txt")) << "the old result was replaced";

    const auto result = Kor::Sorn::ReadCameraCalibration(workspace.result + "/Cameras.json");
    const auto& truth = Kor::Testing::PlannedCardCaptures();
    for (std::size_t c = 0; c < 2; ++c) {
        // Stops here if focus entries are missing, since the loop below would pass without
        // checking anything on an empty map.
        ASSERT_EQ(result.cameras[c].focusParameters.size(), 4u);
        for (const auto& [focus, parameters] : result.cameras[c].focusParameters) {
            SCOPED_TRACE("camera " + std::to_string(c) + " focus " + std::to_string(focus));
            // Allows 0.3 percent either way, so a true focal length of 1000 would accept 997 to
            // 1003. Both cameras and all focus settings are held to the same true matrix.
            EXPECT_NEAR(parameters.focalLength[0], truth.K(0, 0), 0.003 * truth.K(0, 0));
            EXPECT_NEAR(parameters.focalLength[1], truth.K(1, 1), 0.003 * truth.K(1, 1));
        }
    }
    // Compares the length of the difference, which does not depend on the direction in which the
    // second camera is displaced.
    EXPECT_NEAR(cv::norm(result.cameras[1].translation - result.cameras[0].translation), truth.baseline, 0.2);
    EXPECT_LT(result.reprojectionErrors.allCameras.rmse, 0.5);

    const std::string before = CalibrationWorkspace::Snapshot(workspace.result);
    // The run is rejected after real work, so the achieved RMSE is not fixed and the message is
    // compared up to the word before it.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Calibrate(workspace, 0.001); }).rfind(
                  "Camera calibration is rejected due to large RMSE.  RMSE must be less than 0.001000, got ", 0),
              0u);
    EXPECT_EQ(CalibrationWorkspace::Snapshot(workspace.result), before);
    EXPECT_EQ(ReadFileBytes(workspace.run + "/Details/Results.txt").rfind("Camera calibration results:", 0), 0u);
}

TEST(CameraCalibratorTest, DescriptorAndPlan) {
    EXPECT_EQ(CameraCalibrator().Descriptor(), "Camera calibration");
    // Equal addresses show that the plan is one shared object and not built anew per call.
    EXPECT_EQ(&CameraCalibrator::CaptureTargets(), &CameraCalibrator::CaptureTargets());
    EXPECT_EQ(CameraCalibrator::CaptureTargets().size(), 57u);
}

} // namespace
