#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kor/Core/JsonLimits.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "LinkedEngine.h"
#include "Support/OversizedJson.h"
#include "Support/PeakMemory.h"
#include "Support/ScannerFiles.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// A JSON file of the workspace grown past the bound, and what a user then sees of it.
struct OversizedFile {
    const char* name;
    std::string file; // below the workspace root
    std::function<void(UserInterface&, const std::string& path)> check;
};

void PrintTo(const OversizedFile& row, std::ostream* out) {
    *out << row.name;
}

void RequireCompleted(const json& report) {
    ASSERT_EQ(report.at("State"), "Completed") << report.dump();
}

// The file kept aside for the user, as the workspace keeps every file it cannot use.
void ExpectKeptAside(const std::string& path) {
    std::error_code error;
    EXPECT_EQ(fs::file_size(path + ".bad", error), maximumJsonFileSize + 1) << error.message();
}

const OversizedFile oversizedFiles[] = {
    {"AProjectFile", "Projects/Project-2/Project-2.json",
     [](UserInterface& ui, const std::string& path) {
         const auto listed = ui.Call(1, "ListProjects");
         RequireCompleted(listed);
         ASSERT_EQ(listed.at("Output").size(), 1U) << listed.dump();
         EXPECT_EQ(listed.at("Output").at(0).at("index"), 1) << listed.dump();
         const auto opened = ui.Call(2, "OpenProject", 2);
         EXPECT_EQ(opened.at("State"), "Failed");
         EXPECT_EQ(opened.value("Error", ""), JsonFileTooLarge(path));
         EXPECT_EQ(fs::file_size(path), maximumJsonFileSize + 1) << "the project file is the user's to mend";
     }},
    {"TheScannerSettings", "Settings/Scanner.json",
     [](UserInterface& ui, const std::string& path) {
         RequireCompleted(ui.Call(1, "ListSettings"));
         ExpectKeptAside(path);
     }},
    {"TheCalibrationCards", "Calibration/Cards.json",
     [](UserInterface& ui, const std::string& path) {
         const auto cards = ui.Call(1, "SetCalibrationCards", json::array());
         RequireCompleted(cards);
         EXPECT_EQ(cards.at("Output"), json(Sorn::Calibration::DefaultCards()));
         ExpectKeptAside(path);
     }},
};

// What the engine logged as warnings into the workspace's log folder.
std::string WarningsLogged(const std::string& root) {
    std::string warnings;
    for (const auto& entry : fs::directory_iterator(root + "/Logs")) {
        if (entry.path().filename().string().rfind("warning.", 0) == 0) {
            warnings += ReadFileBytes(entry.path());
        }
    }
    return warnings;
}

class OversizedFiles : public ::testing::TestWithParam<OversizedFile> {};

// The engine starts on a workspace that holds the file, refuses that file with the sentence that
// names it, in its log and to the task that reads it, and serves on.
TEST_P(OversizedFiles, AreRefusedNamingThemAndTheEngineServesOn) {
    TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    Sorn::Workspace workspace(root);
    fs::create_directories(workspace.ScansDirectory(1));
    workspace.SaveProject(Sorn::Project(1, "Kept"));
    const std::string path = root + "/" + GetParam().file;
    fs::create_directories(fs::path(path).parent_path());
    WriteFileBytes(path, OversizedJson());

    TestEngine engine(root);
    UserInterface ui(engine.Port());
    GetParam().check(ui, path);
    RequireCompleted(ui.Call(9, "ListProjects"));
    EXPECT_NE(WarningsLogged(root).find(JsonFileTooLarge(path)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, OversizedFiles, ::testing::ValuesIn(oversizedFiles),
                         [](const ::testing::TestParamInfo<OversizedFile>& info) { return info.param.name; });

// A scanner's calibration file past the bound is neither parsed nor kept by the linking engine:
// the download fails the link, naming the file, and the engine serves on. The bound holds while
// the file arrives: the engine never holds more of it than a frame in flight, however large it is.
TEST(OversizedScannerFiles, AreNotTakenFromTheScanner) {
    const struct {
        const char* name;
        std::function<void(const std::string& path)> write;
    } rows[] = {
        {"one byte past the bound", [](const std::string& path) { WriteFileBytes(path, OversizedJson()); }},
        {"a hundred mebibytes",
         [](const std::string& path) {
             std::ofstream file(path, std::ios::binary);
             file << "[";
             const std::string element = "\"" + std::string(1022, 'a') + "\",";
             for (int count = 0; count < 100 * 1024; ++count) {
                 file << element;
             }
             ASSERT_TRUE(file.flush()) << path;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            TemporaryDirectory directory;
            const std::string scannerRoot = directory / "Scanner";
            WriteScannerFiles(scannerRoot);
            const std::string file = "Calibration/Cards.json";
            row.write(scannerRoot + "/" + file);
            TestScannerProcess scanner(scannerRoot);

            TestEngine engine(directory / "Engine");
            const std::string root = engine.Workspace().WorkspaceDirectory();
            UserInterface ui(engine.Port());
            const PeakMemory peak;
            ASSERT_TRUE(peak.Measures()) << peak.Why();
            const auto connect = ui.Call(1, "ConnectScanner", "127.0.0.1");
            EXPECT_LT(peak.KibibytesAbove(), 96 << 10) << "the engine held the file as it arrived";
            EXPECT_EQ(connect.at("State"), "Failed") << connect.dump();
            EXPECT_NE(WarningsLogged(root).find(JsonFileTooLarge(file)), std::string::npos);
            EXPECT_FALSE(fs::exists(root + "/" + file));
            RequireCompleted(ui.Call(2, "ListProjects"));
        });
    }
}

} // namespace
} // namespace Kor::Testing
