#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFileBytes(path, bytes);
}

// A stored project with one scan of the given size.
void AddProject(const Sorn::Workspace& workspace, std::int32_t index, std::size_t bytes) {
    fs::create_directories(workspace.ScanDirectory(index, 1));
    WriteFileBytes(workspace.ScanFilename(index, 1), std::string(bytes, 'p'));
    WriteFileBytes(workspace.ProjectFilename(index),
                   R"({"groups": {"groups": [{"index": 1, "name": "Scan-1", "scan": 1}]}, "index": )" +
                       std::to_string(index) + R"(, "name": "Full"})");
}

// Removing projects is how a user frees a full disk: it renames and deletes, and needs neither a
// free block for a new folder nor one for a write.
TEST(WorkspaceRemovalTest, RemovingProjectsFreesAFullDisk) {
    const TemporaryDirectory directory;
    Sorn::Workspace workspace(directory / "Workspace");
    fs::create_directories(workspace.TemporaryDirectory());
    AddProject(workspace, 1, 1 << 20);
    AddProject(workspace, 2, 1 << 20);
    ASSERT_EQ(workspace.ListProjects().size(), 2U);

    FileFaults::ArmFullDisk();
    EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({1, 2}); }), "no exception");
    FileFaults::Disarm();

    EXPECT_TRUE(workspace.ListProjects().empty());
    EXPECT_TRUE(fs::is_empty(workspace.ProjectsDirectory()));
    EXPECT_TRUE(fs::is_empty(workspace.TemporaryDirectory())) << "the removed files still take space";
}

// What a crash left of removals and changes goes at the next start; a change that cannot be put
// back stays with every file it holds, and its project stays listed while opening it names why.
TEST(WorkspaceRemovalTest, StartUpDeletesWhatRemovalsAndChangesLeftAndKeepsWhatCannotBePutBack) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const Sorn::Workspace files(root);
    for (const std::int32_t project : {1, 2, 4}) {
        AddProject(files, project, 10);
    }
    Write(root + "/Projects/.Removed-Project-3/Scans/Scan-1/Scan-1.ply", "removed");
    Write(files.ProjectDirectory(1) + "/.Temporary/UndoScan-0.ply", "undo");
    // Records whose files cannot go back, since a file stands where the folder they name should be.
    Write(files.ProjectDirectory(2) + "/.Temporary/Change/K-Projects%2FProject-2%2FHeatMap%2FSource.ply", "first");
    Write(files.TemporaryProjectDirectory(4) + "/Change/K-Projects%2FProject-4%2FHeatMap%2FSource.ply", "first");
    for (const std::int32_t project : {2, 4}) {
        Write(files.ProjectHeatMapDirectory(project), "not a folder");
    }
    Write(files.TemporaryProjectDirectory(4) + "/UndoScan-0.ply", "undo");
    Write(files.TemporaryDirectory() + "/Removed-Project-5/Project-5.json", "{}");

    EXPECT_EQ(RunInChild([&] {
                  Sorn::Workspace workspace;
                  workspace.Create(root);
                  EXPECT_FALSE(fs::exists(root + "/Projects/.Removed-Project-3"));
                  EXPECT_FALSE(fs::exists(workspace.ProjectDirectory(1) + "/.Temporary"));
                  EXPECT_FALSE(fs::exists(workspace.TemporaryDirectory() + "/Removed-Project-5"));
                  EXPECT_EQ(ReadFileBytes(workspace.TemporaryProjectDirectory(4) + "/UndoScan-0.ply"), "undo");
                  EXPECT_TRUE(fs::exists(workspace.ProjectDirectory(2) + "/.Temporary/Change"));
                  EXPECT_EQ(workspace.ListProjects().size(), 3U);
                  for (const std::int32_t project : {2, 4}) {
                      EXPECT_NE(ThrownMessage([&] { workspace.PutBackChange(project); })
                                    .find("Cannot put back " + workspace.ProjectHeatMapDirectory(project) +
                                          "/Source.ply: Not a directory"),
                                std::string::npos)
                          << project;
                  }
                  EXPECT_EQ(ThrownMessage([&] { workspace.PutBackChange(1); }), "no exception");
              }),
              0);
}

} // namespace
} // namespace Kor::Testing
