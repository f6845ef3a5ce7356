#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/CrashSweep.h"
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

// A workspace whose temporary area lies on a disk of its own, as a desktop may mount one; the
// tests run in a child that mounts it (OnOwnDisk).
class OtherFileSystemTest : public ::testing::Test {
protected:
    OtherFileSystemTest() {
        MakeWorkspace(original);
        fs::create_directories(root + "/Temporary");
    }

    // Puts the projects back as they were made.
    void Fresh() const {
        fs::remove_all(root + "/Projects");
        fs::copy(original + "/Projects", root + "/Projects", fs::copy_options::recursive);
    }

    void OnOwnDisk(const std::function<void()>& body) const {
        const int status = RunInChild([&] {
            MountOwnFileSystem(root + "/Temporary");
            body();
        });
        EXPECT_EQ(status, 0) << "the child that mounts the file system failed";
    }

    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string original = directory / "Original";
};

// A temporary area on a disk of its own, as a desktop may mount one: the undo files then lie
// beside the project, so that smoothing, undo and redo exchange files as on one disk, a change
// cut short is put back from there at the next start, and a removed project leaves nothing.
TEST_F(OtherFileSystemTest, EditsWorkWhenTheTemporaryAreaLiesOnAnotherFileSystem) {
    Fresh();
    OnOwnDisk([&] {
        const std::string hidden = root + "/Projects/Project-1/.Temporary";

        // A smoothing killed at each of its steps in turn is put back at the next start, or stands
        // as a run without a kill leaves it.
        BeforeOrAfterSweep<WorkspaceState> sweep;
        sweep.what = "the smoothing";
        sweep.limit = 200;
        sweep.fresh = [&] { Fresh(); };
        sweep.runKilledAt = [&](std::int64_t step) {
            return RunInChild([&] {
                Sorn::Workspace workspace;
                workspace.Create(root);
                OpenProject open(1, workspace, 1000);
                FileFaults::ArmSteps(step);
                Smooth()(workspace, open);
                _exit(0);
            });
        };
        sweep.restart = [&] {
            Sorn::Workspace workspace;
            workspace.Create(root);
            EXPECT_FALSE(fs::exists(hidden));
            return Projects(root);
        };
        sweep.before = Projects(original);
        Fresh();
        ASSERT_EQ(sweep.runKilledAt(-1), 0);
        sweep.after = sweep.restart();
        // Once the change stands, every scan is smoothed.
        for (std::int32_t scan = 1; scan <= 4; ++scan) {
            const auto file = "Project-1/Scans/Scan-" + std::to_string(scan) + "/Scan-" + std::to_string(scan) + ".ply";
            EXPECT_TRUE(sweep.after.count(file) != 0 && sweep.after.at(file) != sweep.before.at(file))
                << StateDifference(sweep.after, sweep.before);
        }
        SweepCounts counts;
        ASSERT_NO_FATAL_FAILURE(counts = SweepBeforeOrAfter(sweep));
        EXPECT_GT(counts.kills, 4);

        Fresh();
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
}

// With the temporary area on a disk of its own, a copy is made under a hidden name beside the
// projects. Killed at each of its steps in turn and started again, the workspace holds the whole
// copy or none, and nothing else of it.
TEST_F(OtherFileSystemTest, AKilledCopyIsWholeOrAbsentWhenTheTemporaryAreaLiesOnAnotherFileSystem) {
    OnOwnDisk([&] {
        BeforeOrAfterSweep<WorkspaceState> sweep;
        sweep.what = "the copy";
        sweep.limit = 200;
        sweep.fresh = [&] { Fresh(); };
        sweep.runKilledAt = [&](std::int64_t step) {
            return RunInChild([&] {
                Sorn::Workspace workspace;
                workspace.Create(root);
                FileFaults::ArmSteps(step);
                workspace.CopyProject(1, "");
                _exit(0);
            });
        };
        sweep.restart = [&] {
            Sorn::Workspace workspace;
            workspace.Create(root);
            return Projects(root);
        };
        Fresh();
        sweep.before = sweep.restart();
        ASSERT_EQ(sweep.runKilledAt(-1), 0);
        sweep.after = sweep.restart();
        ASSERT_NE(sweep.before, sweep.after);
        SweepCounts counts;
        ASSERT_NO_FATAL_FAILURE(counts = SweepBeforeOrAfter(sweep));
        EXPECT_GT(counts.kills, 4);
    });
}

} // namespace
} // namespace Kor::Testing
