#include <filesystem>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

TEST(WorkspacePathsTest, JoinsTheRootAndFixedNamesWithSlashes) {
    const Workspace workspace("/w");
    const std::pair<std::string, std::string> cases[] = {
        {workspace.WorkspaceDirectory(), "/w"},
        {workspace.CalibrationDirectory(), "/w/Calibration"},
        {workspace.CalibrationCardFilename(), "/w/Calibration/Cards.json"},
        {workspace.CameraCalibrationDirectory(), "/w/Calibration/Cameras"},
        {workspace.CameraCalibrationFilename(), "/w/Calibration/Cameras/Cameras.json"},
        {workspace.TurntableCalibrationDirectory(), "/w/Calibration/Turntable"},
        {workspace.TurntableCalibrationFilename(), "/w/Calibration/Turntable/Turntable.json"},
        {workspace.LogsDirectory(), "/w/Logs"},
        {workspace.LogImagesDirectory(), "/w/Logs/Images"},
        {workspace.LogProfileDirectory(), "/w/Logs/Profile"},
        {workspace.ProjectsDirectory(), "/w/Projects"},
        {workspace.ProjectDirectory(3), "/w/Projects/Project-3"},
        {workspace.ProjectFilename(3), "/w/Projects/Project-3/Project-3.json"},
        {workspace.ScansDirectory(3), "/w/Projects/Project-3/Scans"},
        {workspace.ScanDirectory(3, 12), "/w/Projects/Project-3/Scans/Scan-12"},
        {workspace.ScanFilename(3, 12), "/w/Projects/Project-3/Scans/Scan-12/Scan-12.ply"},
        {workspace.ScanParametersFilename(3, 12), "/w/Projects/Project-3/Scans/Scan-12/Scan-12.json"},
        {workspace.ScanTextureDirectory(3, 12), "/w/Projects/Project-3/Scans/Scan-12/Textures"},
        {workspace.ScanTextureFilename(3, 12, 0), "/w/Projects/Project-3/Scans/Scan-12/Textures/Texture-0.png"},
        {workspace.SettingsDirectory(), "/w/Settings"},
        {workspace.ScannerSettingsFilename(), "/w/Settings/Scanner.json"},
        {workspace.TemporaryDirectory(), "/w/Temporary"},
        {workspace.TemporaryCalibrationDirectory(), "/w/Temporary/Calibration"},
        {workspace.TemporaryCameraCalibrationDirectory(), "/w/Temporary/Calibration/Cameras"},
        {workspace.TemporaryTurntableCalibrationDirectory(), "/w/Temporary/Calibration/Turntable"},
        {workspace.TemporaryScanDirectory(), "/w/Temporary/Scan"},
        {workspace.TemporaryProjectDirectory(3), "/w/Temporary/Project-3"},
        {workspace.ProjectMergeDirectory(3), "/w/Temporary/Project-3/Merge"},
        {workspace.TestScansDirectory(), "/w/TestScans"},
        {workspace.TestScanFilename(5), "/w/TestScans/Scan-5/Scan-5.ply"},
        {Workspace::ProjectName(-2), "Project--2"},
        {Workspace::ScanName(0), "Scan-0"},
        {Workspace::ProjectPrefix() + Workspace::ScanPrefix() + Workspace::TexturePrefix() + Workspace::JsonExtension(),
         "Project-Scan-Texture-.json"},
        {Workspace("data/ws/").LogsDirectory(), "data/ws//Logs"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(path, expected);
    }
}

TEST(WorkspacePathsTest, NewProjectIndexFollowsTheLargestProjectDirectory) {
    TemporaryDirectory root;
    const Workspace workspace(root.Path().string());
    EXPECT_EQ(ThrownMessage([&] { workspace.NewProjectIndex(); }),
              "Cannot read " + root / "Projects" + ": No such file or directory.");
    fs::create_directories(root / "Projects/Project-0");
    EXPECT_EQ(workspace.NewProjectIndex(), 1);
    fs::create_directories(root / "Projects/Project-1");
    fs::create_directories(root / "Projects/Project-3");
    fs::create_directories(root / "Projects/Project-x");
    WriteFileBytes(root / "Projects/Project-9", "");
    fs::create_directories(root / "Projects/Project-99999999999");
    EXPECT_EQ(workspace.NewProjectIndex(), 4);
    fs::create_directories(root / "Projects/Project-007");
    EXPECT_EQ(workspace.NewProjectIndex(), 8);
    fs::create_directories(root / "Projects/Project-2147483647");
    EXPECT_THROW(workspace.NewProjectIndex(), Kor::Exception);
}

TEST(TestScansTest, ListsNumberedScanDirectoriesOnly) {
    TemporaryDirectory root;
    Workspace workspace(root.Path().string());
    fs::create_directories(root / "TestScans");
    EXPECT_EQ(workspace.CurrentTestScanIndex(), 0);
    EXPECT_EQ(workspace.NextTestScanIndex(), 1);
    EXPECT_TRUE(workspace.TestScanIndexes().empty());
    EXPECT_TRUE(workspace.TestScanNames().empty());

    for (const char* name : {"Scan-1", "Scan-4", "Scan-0", "Scan-x", "Scan-99999999999"}) {
        fs::create_directories(root.Path() / "TestScans" / name);
    }
    WriteFileBytes(root / "TestScans/Scan-9", "");
    EXPECT_EQ(workspace.CurrentTestScanIndex(), 4);
    EXPECT_EQ(workspace.NextTestScanIndex(), 5);
    EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1, 4}));
    EXPECT_EQ(workspace.TestScanNames(), (std::map<std::int32_t, std::string>{{1, "Scan-1"}, {4, "Scan-4"}}));

    fs::create_directories(root / "TestScans/Scan-007");
    fs::create_directories(root / "TestScans/Scan-7");
    EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1, 4, 7}));
    EXPECT_EQ(workspace.TestScanNames().at(7), "Scan-7");
    workspace.RemoveTestScans({7, 7, 99});
    EXPECT_FALSE(fs::exists(root / "TestScans/Scan-7"));
    EXPECT_TRUE(fs::exists(root / "TestScans/Scan-007"));
    workspace.RemoveTestScan(4);
    EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1, 7}));

    workspace.ClearTestScans();
    EXPECT_TRUE(fs::is_empty(root / "TestScans"));

    fs::create_directories(root / "TestScans/Scan-2147483647");
    EXPECT_THROW(workspace.NextTestScanIndex(), Kor::Exception);
}

TEST(WorkspacePathsTest, DestructiveOperationsRefuseAnEmptyRoot) {
    Workspace workspace;
    EXPECT_EQ(workspace.ProjectsDirectory(), "/Projects");
    EXPECT_THROW(workspace.Create(""), Kor::Exception);
    EXPECT_THROW(workspace.Clear(), Kor::Exception);
    EXPECT_THROW(workspace.ClearTemporaryDirectory(), Kor::Exception);
    EXPECT_THROW(workspace.RepairProjects(), Kor::Exception);
    EXPECT_THROW(workspace.RemoveProject(1), Kor::Exception);
    EXPECT_THROW(workspace.ClearTestScans(), Kor::Exception);
}

} // namespace
} // namespace Kor::Sorn
