#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/CrashSweep.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::OpenProject;

struct Case {
    std::string name;
    std::vector<Step> setup;
    Step edit;
};

void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

// The engine starts on the workspace, opens project 1, runs the setup and then, unless told
// otherwise, the edit, killed at the numbered file step when one is given; it ends as a crash
// would, with nothing closed.
int RunEngine(const std::string& root, const Case& row, bool edit, std::int64_t killAt) {
    return RunInChild([&] {
        Sorn::Workspace workspace;
        workspace.Create(root);
        OpenProject open(1, workspace, 1000);
        for (const auto& step : row.setup) {
            step(workspace, open);
        }
        if (edit) {
            if (killAt >= 0) {
                FileFaults::ArmSteps(killAt);
            }
            row.edit(workspace, open);
            FileFaults::Disarm();
        }
        std::cout.flush();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
}

// The engine starts again on the workspace, as after the crash, and opens every project it
// lists; then the disk as it stands.
WorkspaceState Restart(const std::string& root) {
    const int status = RunInChild([&] {
        Sorn::Workspace workspace;
        workspace.Create(root);
        for (const auto& brief : workspace.ListProjects()) {
            EXPECT_NO_THROW(OpenProject(brief.index, workspace, 1000)) << "project " << brief.index;
        }
        EXPECT_TRUE(fs::is_empty(workspace.TemporaryDirectory())) << "the temporary area is left with files";
    });
    EXPECT_EQ(status, 0) << "the workspace does not start or a project does not open";
    return ReadWorkspaceState(root, {"Logs"});
}

// Runs the program with the arguments, its output going nowhere, and returns its exit status (128
// + the signal when one ended it, -1 when it did not start). Started without copying this process:
// a fork of a test process, with its hundreds of libraries, costs more than the copy it runs, and a
// sweep makes three copies after each of its runs.
int Spawned(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "Cannot start " << arguments.front() << ": " << std::strerror(error);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The workspace as a user moves it to a bigger disk after the crash, copied whole with its times
// by cp -a (hard links kept) and by rsync -a (hard links not kept), and without its times by cp -r:
// the engine starts on each copy and opens every project, and all copies hold the same state, that
// of the copy.
WorkspaceState RestartOnCopies(const std::string& root, const std::string& copies) {
    std::vector<WorkspaceState> states;
    for (const auto& copier : std::vector<std::vector<std::string>>{
             {"cp", "-a", root}, {"rsync", "-a", root + "/"}, {"cp", "-r", root}}) {
        const std::string copy = copies + "/" + copier.front() + copier[1];
        fs::remove_all(copy);
        auto command = copier;
        command.push_back(copy);
        EXPECT_EQ(Spawned(command), 0) << copier.front() << " (packages coreutils and rsync) failed.";
        states.push_back(Restart(copy));
    }
    for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_EQ(states[i], states[0]) << StateDifference(states[i], states[0]);
    }
    return states[0];
}

// The edit is killed at each of its file steps in turn, from the first to the last, and the engine
// started again, on the workspace or on copies of it: the workspace then holds the project
// exactly as before the edit or exactly as after it, every listed project opens, and nothing is
// left on disk that neither state has.
void SweepKilledEdit(const Case& row, bool onCopies) {
    const TemporaryDirectory directory;
    const std::string original = directory / "Original";
    const std::string root = directory / "Workspace";
    const std::string copies = directory / "Copies";
    fs::create_directories(copies);
    MakeWorkspace(original);
    const auto fresh = [&] {
        fs::remove_all(root);
        fs::copy(original, root, fs::copy_options::recursive);
    };

    fresh();
    ASSERT_EQ(RunEngine(root, row, false, -1), 0);
    const WorkspaceState before = Restart(root);
    fresh();
    ASSERT_EQ(RunEngine(root, row, true, -1), 0);
    const WorkspaceState after = Restart(root);
    ASSERT_NE(before, after) << "the edit changes nothing";

    BeforeOrAfterSweep<WorkspaceState> sweep;
    sweep.fresh = fresh;
    sweep.runKilledAt = [&](std::int64_t step) { return RunEngine(root, row, true, step); };
    sweep.restart = [&] { return onCopies ? RestartOnCopies(root, copies) : Restart(root); };
    sweep.before = before;
    sweep.after = after;
    SweepCounts counts;
    ASSERT_NO_FATAL_FAILURE(counts = SweepBeforeOrAfter(sweep));
    // The kills struck before the moment at which the edit stands, and the count passed it.
    EXPECT_GT(counts.asBefore, 0);
    EXPECT_GT(counts.asAfter, 0);
}

class ChangeCrashTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChangeCrashTest, AKilledEditLeavesTheProjectAsBeforeOrAsAfter) {
    SweepKilledEdit(GetParam(), false);
}

class CopiedChangeCrashTest : public ::testing::TestWithParam<Case> {};

// Started again on a copy of the workspace, where every file has another inode number than those
// its record holds, the copy opens as before the edit or as after it as well.
TEST_P(CopiedChangeCrashTest, AKilledEditLeavesACopyOfTheWorkspaceAsBeforeOrAsAfter) {
    SweepKilledEdit(GetParam(), true);
}

const std::vector<Step> fourActions{CutScans(), Smooth(), CopyGroups(), TransformGroup()};

std::vector<Step> Then(std::vector<Step> steps, const Step& step) {
    steps.push_back(step);
    return steps;
}

INSTANTIATE_TEST_SUITE_P(Edits, ChangeCrashTest,
                         ::testing::Values(Case{"SmoothingOfFourScans", {}, Smooth()},
                                           Case{"UndoOfASmoothingOfFourScans", {Smooth()}, Undo(1)},
                                           Case{"RemoveVerticesFromThreeScansEmptyingOne", {}, CutScans()},
                                           Case{"UndoOfACutASmoothingACopyAndAMove", fourActions, Undo(4)},
                                           Case{"RedoOfThem", Then(fourActions, Undo(4)), Redo(4)},
                                           Case{"CopyGroups", {}, CopyGroups()}, Case{"Import", {}, Import()},
                                           Case{"AddMergeToProject", {WriteMerge()}, AddMerge()},
                                           Case{"SetProject", {}, Rename()},
                                           Case{"RemoveProjects", {}, RemoveProject()},
                                           Case{"CopyProject", {}, CopyProject()},
                                           Case{"NewScan", {ProcessScan()}, NewScan()}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The edits that record what they change before they change it.
INSTANTIATE_TEST_SUITE_P(RecordedEdits, CopiedChangeCrashTest,
                         ::testing::Values(Case{"SmoothingOfFourScans", {}, Smooth()},
                                           Case{"UndoOfASmoothingOfFourScans", {Smooth()}, Undo(1)},
                                           Case{"RemoveVerticesFromThreeScansEmptyingOne", {}, CutScans()},
                                           Case{"UndoOfACutASmoothingACopyAndAMove", fourActions, Undo(4)},
                                           Case{"RedoOfThem", Then(fourActions, Undo(4)), Redo(4)}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
