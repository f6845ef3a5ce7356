#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Scan/ScanFixture.h"
#include "Support/LogCapture.h"
#include "Support/OpenWatch.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace Kor::Testing {
namespace {

namespace fs = std::filesystem;

// The message of what the action throws, the JSON library's errors included.
std::string Failure(const std::function<void()>& action) {
    try {
        return ThrownMessage(action);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// A link at a folder on the way to the calibration that a new scan reads, or in its own place,
// leading to the user's copy of it: the set-up fails naming the link before anything behind it is
// opened or any folder of the workspace is touched, whatever the user's file holds. By path, another
// rig's cameras became the new scan's, and a text that is no JSON came back quoted in the error.
TEST(ScanCalibrationReadTest, ACalibrationBehindALinkFailsTheSetUpNamingIt) {
    struct Placement {
        const char* name;
        // Below the root: the place taken by the link, and the calibration file that the scan reads.
        std::string link;
        std::string file;
        Sorn::Settings::Scan request;
    };
    const std::string cameras = "Calibration/Cameras/Cameras.json";
    const std::string turntable = "Calibration/Turntable/Turntable.json";
    const Placement placements[] = {
        {"the calibration folder", "Calibration", cameras, CaptureRequest(false, false)},
        {"the cameras folder", "Calibration/Cameras", cameras, CaptureRequest(false, false)},
        {"the camera calibration itself", cameras, cameras, CaptureRequest(false, false)},
        {"the calibration folder, for a turntable scan", "Calibration", turntable, TurntableRequest(360, 3)},
        {"the turntable folder", "Calibration/Turntable", turntable, TurntableRequest(360, 3)},
    };
    const std::string words = "the user's own words";
    struct Content {
        const char* name;
        // Turns the user's copy of the calibration file into theirs.
        std::function<void(const std::string& path)> write;
    };
    const Content contents[] = {
        {"another rig's cameras",
         [](const std::string& path) {
             json document;
             ReadJson(path, document);
             document.at("cameras").at(1)["translation"] = {-999.0, 0.0, 0.0};
             WriteJson(path, document, 4);
         }},
        {"a text that is no JSON", [&](const std::string& path) { WriteFileBytes(path, "[\"" + words); }},
        {"a file that only its owner may read",
         [&](const std::string& path) {
             WriteFileBytes(path, "[\"" + words);
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
         }},
    };
    for (const Placement& placement : placements) {
        for (const Content& content : contents) {
            SCOPED_TRACE(std::string(placement.name) + ", " + content.name);
            ScanWorkspace workspace;
            const TemporaryDirectory elsewhere;
            const std::string outside = elsewhere / "Theirs";
            fs::copy(workspace.Root() + "/Calibration", outside, fs::copy_options::recursive);
            // The user's copy of the place below the Calibration folder.
            const auto theirs = [&](const std::string& below) { return outside + below.substr(11); };
            content.write(theirs(placement.file));
            const std::string place = workspace.Root() + "/" + placement.link;
            fs::rename(place, elsewhere / "Aside");
            fs::create_symlink(theirs(placement.link), place);
            OpenWatch watch(outside);

            EXPECT_EQ(ThrownMessage([&] { workspace.MakeScan(placement.request); }),
                      "Cannot use " + workspace.Root() + "/" + placement.file + ": " + place +
                          " is a symbolic link, which is never followed.");
            EXPECT_EQ(watch.Taken(), "");
            EXPECT_FALSE(fs::exists(workspace.TemporaryDirectory())) << "the set-up touched a folder";
        }
    }
}

// A calibration of the workspace that cannot be used fails the set-up as the reader by path fails on
// it, the JSON library's text unchanged; where that text is all the error says, an error line names
// the file beside it.
TEST(ScanCalibrationReadTest, AnUnusableCalibrationFailsAsTheReaderByPathFails) {
    struct Row {
        const char* name;
        std::function<void(const ScanWorkspace&)> spoil;
        // The start of the failure; whether an error line names the file.
        std::string failure;
        bool named;
    };
    const auto path = [](const ScanWorkspace& w) { return w.CameraCalibrationFilename(); };
    const auto folder = [](const ScanWorkspace& w) { return fs::path(w.CameraCalibrationFilename()).parent_path(); };
    const Row rows[] = {
        {"no file", [&](const ScanWorkspace& w) { fs::remove(path(w)); }, "The camera calibration file ", false},
        {"no folder", [&](const ScanWorkspace& w) { fs::remove_all(folder(w)); }, "The camera calibration file ",
         false},
        {"a file where its folder should be",
         [&](const ScanWorkspace& w) {
             fs::remove_all(folder(w));
             WriteFileBytes(folder(w), "x");
         },
         "The camera calibration file ", false},
        {"a folder in its place",
         [&](const ScanWorkspace& w) {
             fs::remove(path(w));
             fs::create_directory(path(w));
         },
         "Cannot read ", false},
        {"a text that is no JSON", [&](const ScanWorkspace& w) { WriteFileBytes(path(w), "[\"cut"); },
         "[json.exception.parse_error.101] ", true},
        {"JSON without cameras", [&](const ScanWorkspace& w) { WriteFileBytes(path(w), "{}"); },
         "[json.exception.out_of_range.403] ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScanWorkspace workspace;
        row.spoil(workspace);
        LogCapture log;
        const std::string failure = Failure([&] { workspace.MakeScan(CaptureRequest(false, false)); });
        EXPECT_EQ(failure, Failure([&] { Sorn::ReadCameraCalibration(path(workspace)); }));
        EXPECT_EQ(failure.rfind(row.failure, 0), 0U) << failure;
        const std::string line = "The camera calibration file " + Quoted(path(workspace)) + " cannot be used: ";
        EXPECT_EQ(log.Contains(google::GLOG_ERROR, line), row.named);
    }
}

} // namespace
} // namespace Kor::Testing
