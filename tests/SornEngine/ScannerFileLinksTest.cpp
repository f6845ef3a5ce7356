#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace {

namespace fs = std::filesystem;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::ReadExactTree;
using Kor::Testing::UserInterface;
using Kor::Testing::WriteFileBytes;

// The engine links to a scanner and downloads its settings and calibration files into its own
// workspace, where a link stands in place of the folder that holds one of them, leading to a
// folder of the user's with files of the same names (an unreadable settings file among them,
// which the loading would keep aside). The user's folder stays byte for byte and name for name,
// nothing of it becomes the engine's settings, and the download fails naming the link: the
// settings' adoption with a warning, the calibration files' by failing the link.
TEST(ScannerFileLinksTest, DownloadsWriteNothingBehindALinkInTheWorkspace) {
    const struct {
        const char* name;
        const char* folder;
        const char* file;
        bool linked;
    } rows[] = {
        {"settings", "Settings", "Settings/Scanner.json", true},
        {"calibration", "Calibration", "Calibration/Cards.json", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            Kor::Testing::TemporaryDirectory directory;
            const auto scannerRoot = directory / "Scanner";
            Kor::Testing::WriteScannerFiles(scannerRoot, {{"turntable", {{"sweep", 180}}}});
            Kor::Testing::TestScannerProcess scanner(scannerRoot);

            const std::string outside = directory / "Outside";
            fs::create_directories(outside + "/Cameras");
            WriteFileBytes(outside + "/Scanner.json", "{ the user's own notes");
            WriteFileBytes(outside + "/Cards.json", "the user's cards");
            WriteFileBytes(outside + "/Cameras/Cameras.json", "the user's cameras");
            const auto theirs = ReadExactTree(outside);

            Kor::Testing::TestEngine engine(directory / "Engine");
            Kor::Testing::LogCapture log;
            const std::string root = engine.Workspace().WorkspaceDirectory();
            const std::string place = root + "/" + row.folder;
            fs::remove_all(place);
            fs::create_directory_symlink(outside, place);
            UserInterface ui(engine.Port());

            const auto connect = ui.Call(1, "ConnectScanner", "127.0.0.1");
            const std::string sentence =
                "Cannot use " + root + "/" + row.file + ": " + place + " is a symbolic link, which is never followed.";
            EXPECT_EQ(connect.at("State"), row.linked ? "Completed" : "Failed");
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, sentence));
            EXPECT_EQ(ReadExactTree(outside), theirs);
            EXPECT_TRUE(fs::is_symlink(place));
            EXPECT_EQ(engine.ScannerSettings().turntable.sweep.value, row.linked ? 360 : 180)
                << "the settings are not the scanner's, nor the defaults";
        });
    }
}

} // namespace
