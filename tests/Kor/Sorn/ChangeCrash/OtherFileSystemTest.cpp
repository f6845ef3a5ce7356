#include <csignal>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/FileObstacles.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::OpenProject;

WorkspaceState Projects(const std::string& root) {
    return ReadWorkspaceState(root + "/Projects", {});
}

// The scans of project 1 alone.
WorkspaceState Scans(const std::string& root) {
    return ReadWorkspaceState(root + "/Projects/Project-1/Scans", {});
}

// A temporary area on a disk of its own, as a desktop may mount one: the undo files then lie
// beside the project, so that smoothing, undo and redo exchange files as on one disk, a change
// cut short is put back from there at the next start, and a removed project leaves nothing.
TEST(OtherFileSystemTest, EditsWorkWhenTheTemporaryAreaLiesOnAnotherFileSystem) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string original = directory / "Original";
    MakeWorkspace(original);
    fs::create_directories(root + "/Temporary");
    const auto fresh = [&] {
        fs::remove_all(root + "/Projects");
        fs::copy(original + "/Projects", root + "/Projects", fs::copy_options::recursive);
    };
    fresh();
    const int status = RunInChild([&] {
        MountOwnFileSystem(root + "/Temporary");
        const std::string hidden = root + "/Projects/Project-1/.Temporary";
        const auto before = Projects(original);

        // A smoothing killed at each of its steps in turn is put back at the next start.
        int kills = 0;
        for (std::int64_t step = 0;; ++step) {
            ASSERT_LT(step, 200);
            fresh();
            const int status = RunInChild([&] {
                Sorn::Workspace workspace;
                workspace.Create(root);
                OpenProject open(1, workspace, 1000);
                FileFaults::ArmSteps(step);
                Smooth()(workspace, open);
                _exit(0);
            });
            if (status == 0) {
                break;
            }
            ASSERT_EQ(status, 128 + SIGKILL);
            ++kills;
            Sorn::Workspace workspace;
            workspace.Create(root);
            const auto state = Projects(root);
            if (state != before) {
                // Killed once the change stood: every scan smoothed.
                for (std::int32_t scan = 1; scan <= 4; ++scan) {
                    const auto file =
                        "Project-1/Scans/Scan-" + std::to_string(scan) + "/Scan-" + std::to_string(scan) + ".ply";
                    EXPECT_TRUE(state.count(file) != 0 && state.at(file) != before.at(file))
                        << "killed at step " << step << StateDifference(state, before);
                }
            }
            EXPECT_FALSE(fs::exists(hidden)) << "killed at step " << step;
        }
        EXPECT_GT(kills, 4);

        fresh();
        Sorn::Workspace workspace;
        workspace.Create(root);
        {
            OpenProject open(1, workspace, 1000);
            Smooth()(workspace, open);
            EXPECT_TRUE(fs::exists(hidden + "/UndoScan-0.ply"));
            const auto smoothed = Scans(root);
            EXPECT_NE(smoothed, Scans(original));
            Undo(1)(workspace, open);
            EXPECT_EQ(Scans(root), Scans(original));
            Redo(1)(workspace, open);
            EXPECT_EQ(Scans(root), smoothed);
            CutScans()(workspace, open);
            EXPECT_NE(Scans(root), smoothed);
            Undo(1)(workspace, open);
            EXPECT_EQ(Scans(root), smoothed);
        }
        EXPECT_FALSE(fs::exists(hidden)) << "closing the project leaves its undo files";

        workspace.RemoveProjects({1});
        EXPECT_TRUE(fs::is_empty(root + "/Projects"));
    });
    EXPECT_EQ(status, 0) << "the child that mounts the file system failed";
}

} // namespace
} // namespace Kor::Testing
