#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "CalibratorFixture.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Sorn/Calibration/CaptureCollection.h"
#include "Support/FileFaults.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

const auto noProgress = [](const std::string&) {};
const std::string theirBytes = "the user's own file";

// A folder of the user's laid out as a run folder, every file of the run's names holding the
// user's bytes.
void WriteTheirs(const std::string& outside) {
    for (const char* name : {"Result.txt", "Details/Observations.bin", "Details/Parameters.json", "Details/Results.txt",
                             "Details/Captures/camera-0-focus-20-pose-0.jpg"}) {
        fs::create_directories(fs::path(outside + "/" + name).parent_path());
        WriteFileBytes(outside + "/" + name, theirBytes);
    }
}

// What a run left in the folder that must hold the workspace's own files only.
std::string TheirsIn(const std::string& folder) {
    std::string found;
    if (fs::exists(folder)) {
        for (const auto& [name, bytes] : ReadExactTree(folder)) {
            if (bytes == theirBytes || FileSystem::AtomicFile::TemporaryWriter(fs::path(name).filename().string())) {
                found += " " + name;
            }
        }
    }
    return found;
}

// A link put in place of a folder of a calibration run after the run made it, leading to a folder
// of the user's laid out like it: the run's captures, observations, parameters, report and result
// go to the folders it made and holds, never behind the link; the user's folder stays byte for
// byte and name for name; and the run either moves in what it made or fails naming the link,
// leaving the old result. A run by path wrote every file into the user's folder and moved the link
// in as the new result.
TEST(CalibratorLinksTest, ALinkInPlaceOfARunFolderLeavesTheUsersFilesAlone) {
    struct Row {
        const char* name;
        const char* place;   // below the workspace root
        const char* leadsTo; // below the user's folder
        bool accepted;       // the run moves in what it made
    };
    const Row rows[] = {
        {"the run folder", "Temporary/Calibration/Cameras", "", false},
        {"the folder above it", "Temporary/Calibration", "", false},
        {"its details", "Temporary/Calibration/Cameras/Details", "Details", true},
        {"its captures", "Temporary/Calibration/Cameras/Details/Captures", "Details/Captures", true},
    };
    CardViews views;
    const cv::Mat image = views.Card(0, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CalibrationWorkspace workspace;
        const TemporaryDirectory elsewhere;
        const std::string outside = elsewhere / "Outside";
        const std::string aside = elsewhere / "Aside";
        WriteTheirs(outside);
        const auto theirs = ReadExactTree(outside);
        const std::string before = CalibrationWorkspace::Snapshot(workspace.result);
        ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
        calibrator.errors = Errors(100, 0.4, 0.3);
        const std::string place = workspace.root / row.place;
        fs::rename(place, aside);
        fs::create_directory_symlink(outside + "/" + row.leadsTo, place);

        const std::string failure = ThrownMessage([&] {
            calibrator.AddCapture(image, 20, 0, 0);
            calibrator.Calibrate(noProgress);
        });

        EXPECT_EQ(ReadExactTree(outside), theirs);
        EXPECT_EQ(TheirsIn(workspace.root.Path().string()), "");
        if (row.accepted) {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(ReadFileBytes(workspace.result + "/Result.txt"), "new result");
        } else {
            EXPECT_EQ(failure,
                      "Cannot use " + workspace.run + ": " + place + " is a symbolic link, which is never followed.");
            EXPECT_EQ(CalibrationWorkspace::Snapshot(workspace.result), before);
            const bool above = row.place == std::string("Temporary/Calibration");
            EXPECT_EQ(ReadFileBytes(aside + (above ? "/Cameras/Result.txt" : "/Result.txt")), "new result")
                << "the run wrote elsewhere than in the folder it made";
        }
    }
}

// A run's capture and calibration while another process exchanges the run folder, or its details,
// with a link to a folder of the user's laid out like it, just before each call of the run that
// resolves a path in turn, and, in a second sweep, exchanges them back one call later. The user's
// folder stays byte for byte and name for name; the run succeeds or fails naming the link or the
// folder that took its place; the result is the old one or the run's, never the user's; and no
// temporary file is left behind the link.
TEST(CalibratorLinksTest, ARunFolderSwappedForALinkDuringTheRunLeavesTheUsersFilesAlone) {
    CardViews views;
    const cv::Mat image = views.Card(0, 8);
    for (const char* relative : {"Temporary/Calibration/Cameras", "Temporary/Calibration/Cameras/Details"}) {
        for (const std::int64_t lasting : {0, 1}) {
            std::int64_t exchanges = 0;
            for (std::int64_t swapAt = 0;; ++swapAt) {
                ASSERT_LT(swapAt, 300) << "the runs never end";
                SCOPED_TRACE(std::string(relative) + " exchanged before call " + std::to_string(swapAt) +
                             (lasting > 0 ? " and back after one" : ""));
                CalibrationWorkspace workspace;
                const TemporaryDirectory elsewhere;
                const std::string place = workspace.root / relative;
                const std::string outside = elsewhere / "Outside";
                const std::string link = elsewhere / "Link";
                WriteTheirs(outside);
                fs::create_directory_symlink(outside + (place == workspace.run ? "" : "/Details"), link);
                const auto theirs = ReadExactTree(outside);
                ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
                calibrator.errors = Errors(100, 0.4, 0.3);

                FileFaults::ArmSwap(swapAt, place, link, place, lasting);
                const std::string failure = ThrownMessage([&] {
                    calibrator.AddCapture(image, 20, 0, 0);
                    calibrator.Calibrate(noProgress);
                });
                FileFaults::Disarm();
                const SwapReport swap = FileFaults::TakeSwap();
                exchanges += swap.swapped ? 1 : 0;
                if (swap.swapped && !swap.swappedBack && fs::is_symlink(place)) {
                    ASSERT_EQ(renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
                        << std::strerror(errno);
                }

                EXPECT_EQ(ReadExactTree(outside), theirs);
                EXPECT_TRUE(failure == "no exception" ||
                            failure.find(" is a symbolic link, which is never followed.") != std::string::npos ||
                            failure.find("another folder took its place") != std::string::npos)
                    << failure;
                const std::string result = ReadFileBytes(workspace.result + "/Result.txt");
                EXPECT_TRUE(result == "old result" || result == "new result") << result;
                EXPECT_EQ(TheirsIn(workspace.root.Path().string()), "");
                if (!swap.reached) {
                    break;
                }
            }
            EXPECT_GT(exchanges, 0) << relative << " was never reached with the link in place";
        }
    }
}

// A collection of captures keeps its images in the folders it made: a link put in the place of
// either since leads no image into a folder of the user's, and one that stands there when the
// collection is made is refused naming it. A collection by path wrote through the link.
TEST(CalibratorLinksTest, ACaptureCollectionWritesNothingBehindALink) {
    CardViews views;
    const TemporaryDirectory directory;
    const std::string captures = directory / "Captures";
    const std::string detections = directory / "Detections";
    const std::string outside = directory / "Outside";
    fs::create_directories(outside);
    WriteFileBytes(outside + "/camera-0-focus-300-pose-0.jpg", theirBytes);
    Sorn::Calibration::Capture collection(views.cards, {}, captures, detections);
    for (const std::string& folder : {captures, detections}) {
        fs::rename(folder, folder + ".aside");
        fs::create_directory_symlink(outside, folder);
    }
    const auto theirs = ReadExactTree(outside);

    collection.Add(views.Card(0, 1), 300, 0, 0);

    EXPECT_EQ(ReadExactTree(outside), theirs);
    EXPECT_TRUE(fs::exists(captures + ".aside/camera-0-focus-300-pose-0.jpg"));
    EXPECT_TRUE(fs::exists(detections + ".aside/camera-0-focus-300-pose-0.jpg"));
    EXPECT_EQ(ThrownMessage([&] { Sorn::Calibration::Capture(views.cards, {}, captures, ""); }),
              "Cannot use " + captures + ": " + captures + " is a symbolic link, which is never followed.");
    EXPECT_EQ(ReadExactTree(outside), theirs);
}

} // namespace
} // namespace Kor::Testing
