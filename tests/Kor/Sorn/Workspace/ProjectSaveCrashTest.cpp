/*
 * Checks that saving a project over an existing file leaves either the whole old project or the
 * whole new one, whether the write fails, the rename fails or the saving process is killed. The
 * fixture saves a small project and prepares a much larger one with the same index, so that both
 * go to the same file. Each test disturbs a save and then calls ExpectOldOrNew, which opens the
 * file, runs the repair and looks for the project and its scan again.
 */
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <linux/fs.h>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileObstacles.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;
using Kor::Testing::ChildProcess;
using Kor::Testing::LimitFileSize;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::RunInChild;
using Kor::Testing::SetFileFlag;
using Kor::Testing::TemporaryDirectory;

namespace Kor::Sorn {
namespace {

class ProjectSaveCrashTest : public ::testing::Test {
protected:
    ProjectSaveCrashTest() : workspace(root.Path().string()) {
        fs::create_directories(workspace.ProjectsDirectory());
        small = workspace.NewProject("Small");
        small.NewScan(0, 1, "", true, false, {});
        fs::create_directories(workspace.ScanDirectory(1, 1));
        Testing::WriteFileBytes(workspace.ScanFilename(1, 1), "ply");
        workspace.SaveProject(small);
        // The copy keeps index 1 and the group of scan 1, so whichever version is stored, the
        // scan's folder belongs to a group and the repair must keep it.
        large = small;
        large.name = "Large";
        for (int group = 0; group < 3000; ++group) {
            large.NewGroup(0, "", true, false, {0.25f, 0.5f, 0.75f, 1});
        }
    }

    // The project file holds either the old or the new project, and a workspace start keeps it.
    void ExpectOldOrNew() {
        // A file cut off in the middle would fail to open or equal neither project.
        const Project stored = workspace.OpenProject(1);
        EXPECT_TRUE(stored == small || stored == large) << stored.name << " with " << stored.groups.groups.size();
        workspace.RepairProjects();
        EXPECT_EQ(workspace.ListProjects().size(), 1u);
        EXPECT_TRUE(fs::exists(workspace.ScanFilename(1, 1)));
    }

    // Declared before the workspace, so the folder exists before the workspace is made and is
    // removed after it.
    TemporaryDirectory root;
    Workspace workspace;
    Project small;
    Project large;
};

TEST_F(ProjectSaveCrashTest, AFailingWriteKeepsTheOldFile) {
    const std::string before = ReadFileBytes(workspace.ProjectFilename(1));
    // The child takes the limit with it when it ends, so the checks below run without one.
    EXPECT_EQ(RunInChild([&] {
                  LimitFileSize(1000);
                  EXPECT_THROW(workspace.SaveProject(large), Kor::Exception);
              }),
              0);
    EXPECT_EQ(ReadFileBytes(workspace.ProjectFilename(1)), before);
    // No temporary file is left beside the project file and the scans.
    EXPECT_EQ(std::distance(fs::directory_iterator(workspace.ProjectDirectory(1)), fs::directory_iterator()), 2);
    ExpectOldOrNew();
}

TEST_F(ProjectSaveCrashTest, AFailingRenameKeepsTheOldFile) {
    const std::string path = workspace.ProjectFilename(1);
    const std::string before = ReadFileBytes(path);
    // Linux refuses to rename a file over an immutable one, so the save fails at its last step,
    // after the new bytes were written.
    if (!SetFileFlag(path, FS_IMMUTABLE_FL, true)) {
        GTEST_SKIP() << "The file system does not support the immutable flag here.";
    }
    // An EXPECT, not an ASSERT, so that a failure still reaches the next line: a file left
    // immutable could not be deleted with the temporary directory.
    EXPECT_THROW(workspace.SaveProject(large), Kor::Exception);
    SetFileFlag(path, FS_IMMUTABLE_FL, false);
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(workspace.ProjectDirectory(1)), fs::directory_iterator()), 2);
    ExpectOldOrNew();
}

TEST_F(ProjectSaveCrashTest, KillingTheSaverAtAnyMomentLeavesAWholeFile) {
    std::mt19937 random(7);
    for (int attempt = 0; attempt < 15; ++attempt) {
        ChildProcess saver([&] {
            // Starts with the large project and alternates without end, so a kill can fall into a
            // growing or a shrinking save.
            for (bool big = true;; big = !big) {
                workspace.SaveProject(big ? large : small);
            }
        });
        // Waits 2000 to 31999 microseconds. The seed fixes the delays, but not the step of the
        // save that the kill meets.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
        saver.Kill();
        ExpectOldOrNew();
        // Stops here because the next saver would write over the bad file.
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace Kor::Sorn
