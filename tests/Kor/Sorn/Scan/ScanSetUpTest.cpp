#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFixture.h"
#include "Kor/Sorn/Scan/ScanSchedule.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace Kor::Sorn {
namespace {

namespace fs = std::filesystem;
using Kor::Testing::CaptureRequest;
using Kor::Testing::ScanWorkspace;
using Kor::Testing::ThrownMessage;
using Kor::Testing::TurntableRequest;

std::vector<std::int32_t> ScanNumbers(const Scan& scan) {
    std::vector<std::int32_t> numbers;
    for (const ScanDescriptor& descriptor : scan.ScanDescriptors()) {
        numbers.push_back(descriptor.index);
    }
    return numbers;
}

// "Cannot use <root>/<refused>: <root>/<link> is a symbolic link, which is never followed."
std::string LinkSentence(const ScanWorkspace& workspace, const std::string& refused, const std::string& link) {
    return "Cannot use " + workspace.Root() + "/" + refused + ": " + workspace.Root() + "/" + link +
           " is a symbolic link, which is never followed.";
}

TEST(ScanSetUpTest, TurntableScheduleSpreadsTheCapturesOverTheSweep) {
    struct Case {
        const char* name;
        int sweep, scans;
        double offset;
        int captures;
        double start, step;
    };
    const Case cases[] = {
        {"a full turn in 8", 360, 8, 0, 8, 0, 45},
        {"90 degrees in 10, symmetric about 0", 90, 10, 0, 10, -45, 10},
        {"a full turn holds at most 72", 360, 100, 0, 72, 0, 5},
        {"a sweep above a full turn is a full turn", 400, 4, 0, 4, 0, 90},
        {"12 degrees hold 2 positions 5 degrees apart", 12, 3, 0, 2, -6, 12},
        {"5 degrees give one capture at the offset", 5, 6, 30, 1, 30, 0},
        {"9 degrees too", 9, 6, 30, 1, 30, 0},
        {"no scans give one capture at the offset", 180, 0, 12.5, 1, 12.5, 0},
        {"the offset shifts a partial sweep", 90, 10, 30, 10, -15, 10},
        {"a negative sweep gives one capture", -90, 4, 0, 1, 0, 0},
        {"huge sweeps and counts", 1000000000, 1000000000, 0, 72, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TurntableSchedule schedule = PlanTurntable(c.sweep, c.scans, c.offset);
        EXPECT_EQ(schedule.captureCount, c.captures);
        EXPECT_DOUBLE_EQ(schedule.startAngle, c.start);
        EXPECT_DOUBLE_EQ(schedule.stepAngle, c.step);
    }
}

TEST(ScanSetUpTest, TurntableScanPlansItsAnglesAndReadsTheTurntableCalibration) {
    ScanWorkspace workspace;
    fs::remove(workspace.CameraCalibrationFilename());
    Settings::Scan request = TurntableRequest(90, 10);
    request.turntable->offsetAngle = 30;
    const auto scan = workspace.MakeScan(request);
    ASSERT_EQ(scan->CaptureCount(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_DOUBLE_EQ(scan->TurntableAngle(i), -15 + 10 * i);
    }
    EXPECT_EQ(ScanNumbers(*scan), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(ScanSetUpTest, CapturesAreNumberedAfterTheProjectsScanDirectories) {
    struct Case {
        const char* name;
        std::vector<std::string> directories;
        std::vector<std::string> files;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {"the first scan of a project", {}, {}, {1, 2, 3}},
        {"after scans 1 to 4", {"Scan-1", "Scan-2", "Scan-3", "Scan-4"}, {}, {5, 6, 7}},
        {"a gap does not count, the highest does", {"Scan-2", "Scan-9"}, {}, {10, 11, 12}},
        {"names that are not Scan-<digits> do not count", {"Scan-abc", "Scan-", "Other-40"}, {"Scan-x"}, {1, 2, 3}},
        // A capture numbered onto a file's name could never be moved in.
        {"a file takes its name as a folder does", {"Scan-abc"}, {"Scan-50"}, {51, 52, 53}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorkspace workspace;
        for (const std::string& directory : c.directories) {
            fs::create_directories(workspace.ScansDirectory() + "/" + directory);
        }
        for (const std::string& file : c.files) {
            Kor::Testing::WriteFileBytes(workspace.ScansDirectory() + "/" + file, "x");
        }
        EXPECT_EQ(ScanNumbers(*workspace.MakeScan(TurntableRequest(360, 3))), c.expected);
    }
}

TEST(ScanSetUpTest, SetUpEmptiesTheTemporaryDirectoryAndCreatesTheCaptureDirectories) {
    struct Case {
        const char* name;
        Settings::Scan request;
        bool textures;
    };
    const Case cases[] = {
        {"textures", CaptureRequest(true, false), true},
        {"no textures", CaptureRequest(false, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorkspace workspace;
        fs::create_directories(workspace.TemporaryDirectory() + "/Scan-7/Images");
        Kor::Testing::WriteFileBytes(workspace.TemporaryDirectory() + "/stale.png", "x");
        const auto scan = workspace.MakeScan(c.request);

        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(workspace.TemporaryDirectory())) {
            entries.push_back(fs::relative(entry.path(), workspace.TemporaryDirectory()).string());
        }
        std::sort(entries.begin(), entries.end());
        const std::vector<std::string> expected =
            c.textures ? std::vector<std::string>{"Scan-1", "Scan-1/Images", "Scan-1/Textures"}
                       : std::vector<std::string>{"Scan-1", "Scan-1/Images"};
        EXPECT_EQ(entries, expected);
        EXPECT_TRUE(fs::is_empty(workspace.ScansDirectory()));
    }
}

TEST(ScanSetUpTest, CaptureSettingsAreTakenOnlyWhenPresent) {
    ScanWorkspace workspace;
    Settings::Scan request;
    request.capture.emplace();
    request.capture->verticalFrequencies = {4, 1};
    const auto scan = workspace.MakeScan(request);
    // The horizontal list stays the default (4 frequencies), the vertical one becomes 0, 1, 4.
    EXPECT_EQ(scan->ImagesPerCapture(), 6 * (4 + 3));
    EXPECT_EQ(scan->PatternSequence()[12], (Scan::Pattern{1, 0, 0}));
    EXPECT_EQ(scan->PatternSequence()[15], (Scan::Pattern{1, 1, 0}));
    EXPECT_EQ(scan->PatternSequence().back(), (Scan::Pattern{1, 4, 2}));
    EXPECT_TRUE(scan->TexturesRequired());
}

// Whatever refuses the scan does so before the temporary directory of the scan in capture is
// emptied, so a scan still being captured there keeps its images.
TEST(ScanSetUpTest, RefusedSetUpsTouchNoDirectory) {
    struct Case {
        const char* name;
        Settings::Scan request;
        std::string output;
        std::string temporary;
        bool removeCalibration;
        std::string message;
    };
    Settings::Scan highFrequency;
    highFrequency.capture.emplace();
    highFrequency.capture->horizontalFrequencies = {0, 40};
    ScanWorkspace workspace;
    const Case cases[] = {
        {"no output directory",
         {},
         "",
         workspace.TemporaryDirectory(),
         false,
         "Assertion failed: !_outputDirectory.empty()"},
        {"no temporary directory",
         {},
         workspace.ScansDirectory(),
         "",
         false,
         "Assertion failed: !_temporaryDirectory.empty()"},
        {"a frequency the patterns cannot draw", highFrequency, workspace.ScansDirectory(),
         workspace.TemporaryDirectory(), false,
         "Cannot set up the scan.  The horizontal frequency index 40 is above the highest pattern frequency index 29."},
        {"no camera calibration", {}, workspace.ScansDirectory(), workspace.TemporaryDirectory(), true, ""},
        {"no turntable calibration", TurntableRequest(360, 8), workspace.ScansDirectory(),
         workspace.TemporaryDirectory(), true, ""},
    };
    fs::create_directories(workspace.TemporaryDirectory() + "/Scan-3/Images");
    Kor::Testing::WriteFileBytes(workspace.TemporaryDirectory() + "/Scan-3/Images/img-0-0-0-0.png", "x");
    const std::vector<std::string> before = workspace.Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string missing = workspace.ScansDirectory() + "/../missing.json";
        const auto make = [&] {
            Scan(ScanWorkspace::focus, ScanWorkspace::focus, c.output, c.temporary, workspace.CardsFilename(),
                 c.removeCalibration ? missing : workspace.CameraCalibrationFilename(),
                 c.removeCalibration ? missing : workspace.TurntableCalibrationFilename(), c.request);
        };
        if (c.message.empty()) {
            EXPECT_THROW(make(), std::exception);
        } else {
            EXPECT_EQ(ThrownMessage(make), c.message);
        }
        EXPECT_EQ(workspace.Files(), before);
    }
}

// A new scan numbers its captures from the project's scans folder and reads the calibration cards,
// while a link stands in place of a folder of the workspace, or of a scan folder, leading to a
// folder of the user's that holds a scan folder of a higher number and an unreadable cards file. The
// user's folder stays byte for byte and name for name, and its names number nothing: a scan by path
// numbered its captures after the user's scans and renamed the user's file to ".bad". The name of
// a link among the scans is taken all the same, wherever it leads: a capture numbered onto it could
// never be moved in, and the whole scan was lost. A link at the calibration folder fails the set-up
// before the cards are looked at.
TEST(ScanSetUpTest, NeitherTheNumberingNorTheCardsFollowALink) {
    struct Row {
        const char* name;
        // Puts the link in, leading to the user's folder.
        std::function<void(const ScanWorkspace&, const std::string& outside)> link;
        Settings::Scan request;
        // The numbers of the new scans, or none when the set-up fails naming the link.
        std::vector<std::int32_t> numbers;
        // The path refused and the link that it names, below the workspace root.
        std::string refused, linked;
    };
    const Row rows[] = {
        {"the scans folder",
         [](const ScanWorkspace& w, const std::string& outside) {
             fs::remove_all(w.ScansDirectory());
             fs::create_directory_symlink(outside, w.ScansDirectory());
         },
         TurntableRequest(360, 3),
         {},
         "Project-1/Scans",
         "Project-1/Scans"},
        {"a scan folder",
         [](const ScanWorkspace& w, const std::string& outside) {
             fs::create_directory_symlink(outside + "/Scan-41", w.ScansDirectory() + "/Scan-50");
         },
         TurntableRequest(360, 3),
         {51, 52, 53},
         "",
         ""},
        {"a scan folder, the link leading nowhere",
         [](const ScanWorkspace& w, const std::string& outside) {
             fs::create_directory_symlink(outside + "/Missing", w.ScansDirectory() + "/Scan-60");
         },
         TurntableRequest(360, 3),
         {61, 62, 63},
         "",
         ""},
        {"the calibration folder, for a scan of the card",
         [](const ScanWorkspace& w, const std::string& outside) {
             const std::string calibration = fs::path(w.CardsFilename()).parent_path();
             fs::copy(calibration, outside, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
             fs::rename(calibration, outside + "/../Calibration.aside");
             fs::create_directory_symlink(outside, calibration);
         },
         CaptureRequest(false, true),
         {},
         "Calibration/Cameras/Cameras.json",
         "Calibration"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScanWorkspace workspace;
        const Kor::Testing::TemporaryDirectory elsewhere;
        const std::string outside = elsewhere / "Outside";
        fs::create_directories(outside + "/Scan-41");
        Kor::Testing::WriteFileBytes(outside + "/Scan-41/Scan-41.ply", "the user's scan");
        Kor::Testing::WriteFileBytes(outside + "/Cards.json", "the user's own notes");
        row.link(workspace, outside);
        const auto theirs = Kor::Testing::ReadExactTree(outside);

        std::vector<std::int32_t> numbers;
        const std::string failure = ThrownMessage([&] { numbers = ScanNumbers(*workspace.MakeScan(row.request)); });

        EXPECT_EQ(Kor::Testing::ReadExactTree(outside), theirs);
        if (!row.numbers.empty()) {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(numbers, row.numbers);
        } else {
            EXPECT_EQ(failure, LinkSentence(workspace, row.refused, row.linked));
        }
    }
}

} // namespace
} // namespace Kor::Sorn
