#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::OpenProject;

// Mounts a file system of its own on the folder, seen by this process and its children alone.
void MountOwnFileSystem(const std::string& folder) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "Cannot make a mount namespace of this test's own: " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m"), 0)
        << "Cannot mount a file system on " << folder << ": " << std::strerror(errno);
}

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

// With the temporary area on a disk of its own, a copy is made under a hidden name beside the
// projects. Killed at each of its steps in turn and started again, the workspace holds the whole
// copy or none, and nothing else of it.
TEST(OtherFileSystemTest, AKilledCopyIsWholeOrAbsentWhenTheTemporaryAreaLiesOnAnotherFileSystem) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string original = directory / "Original";
    MakeWorkspace(original);
    fs::create_directories(root + "/Temporary");
    const auto fresh = [&] {
        fs::remove_all(root + "/Projects");
        fs::copy(original + "/Projects", root + "/Projects", fs::copy_options::recursive);
    };
    const auto copy = [&](std::int64_t killAt) {
        fresh();
        return RunInChild([&] {
            Sorn::Workspace workspace;
            workspace.Create(root);
            FileFaults::ArmSteps(killAt);
            workspace.CopyProject(1, "");
            _exit(0);
        });
    };
    const auto restart = [&] {
        Sorn::Workspace workspace;
        workspace.Create(root);
        return Projects(root);
    };
    const int status = RunInChild([&] {
        MountOwnFileSystem(root + "/Temporary");
        fresh();
        const auto before = restart();
        ASSERT_EQ(copy(-1), 0);
        const auto after = restart();
        ASSERT_NE(before, after);

        int kills = 0;
        for (std::int64_t step = 0;; ++step) {
            ASSERT_LT(step, 200);
            const int status = copy(step);
            if (status == 0) {
                break;
            }
            ASSERT_EQ(status, 128 + SIGKILL);
            ++kills;
            const auto state = restart();
            EXPECT_TRUE(state == before || state == after)
                << "killed at step " << step << StateDifference(state, before);
        }
        EXPECT_GT(kills, 4);
    });
    EXPECT_EQ(status, 0) << "the child that mounts the file system failed";
}

} // namespace
} // namespace Kor::Testing
