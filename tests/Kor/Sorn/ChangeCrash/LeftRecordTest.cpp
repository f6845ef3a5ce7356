#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/ChangeJournal.h"
#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/FolderTimes.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::ChangeJournal;
using Sorn::OpenProject;

// Kills this process just before its rename to a path that ends so, as a crash there would.
void KillBeforeRenameTo(const std::string& suffix) {
    FileFaults::HoldRenameTo(suffix);
    std::thread([] {
        if (FileFaults::WaitUntilHeld(60000)) {
            std::raise(SIGKILL);
        }
        FileFaults::Release();
    }).detach();
}

// Project 1 as MakeWorkspace makes it, smoothed, and then an undo of the smoothing killed after
// the exchanges of scans 1 to 3 and before that of scan 4, which leaves its record in the
// temporary area. The smoothed scans are copied to the folder given first.
void KillAnUndoOfASmoothing(const std::string& root, const std::string& smoothed) {
    MakeWorkspace(root);
    const int status = RunInChild([&] {
        Sorn::Workspace workspace;
        workspace.Create(root);
        OpenProject open(1, workspace, 1000);
        Smooth()(workspace, open);
        fs::copy(workspace.ScansDirectory(1), smoothed, fs::copy_options::recursive);
        // Scan 4's undo copy, the fourth that the smoothing made.
        KillBeforeRenameTo("/UndoScan-3.ply");
        Undo(1)(workspace, open);
        _exit(0);
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    ASSERT_TRUE(ChangeJournal::Left(Sorn::Workspace(root).TemporaryProjectDirectory(1)));
}

WorkspaceState Scans(const Sorn::Workspace& workspace) {
    return ReadWorkspaceState(workspace.ScansDirectory(1), {});
}

// Runs the check in a child on the workspace at the root, after a start-up when asked, with the
// child's log captured.
template <typename Check>
int RunOnWorkspace(const std::string& root, bool startUp, const Check& check) {
    return RunInChild([&] {
        LogCapture log;
        Sorn::Workspace workspace(root);
        if (startUp) {
            workspace.Create(root);
        }
        check(workspace, log);
    });
}

// A way in which a new project takes number 1 once project 1's folder was deleted by hand.
struct Successor {
    std::string name;
    std::function<void(const std::string& root)> make;
};

void PrintTo(const Successor& successor, std::ostream* out) {
    *out << successor.name;
}

// Made by the engine from nothing, with an import for its scans; it ends as a kill would, with
// the project open.
void NewProjectWithAnImport(Sorn::Workspace& workspace) {
    OpenProject open("New", workspace, 1000);
    ASSERT_EQ(open.project.index, 1);
    Import()(workspace, open);
    std::cout.flush();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

const Successor successors[] = {
    // Before the engine starts again, so that only the record can tell the folders apart.
    {"NewProjectWithAnImport",
     [](const std::string& root) {
         EXPECT_EQ(RunInChild([&] {
                       Sorn::Workspace workspace(root);
                       NewProjectWithAnImport(workspace);
                   }),
                   0);
     }},
    // Files of another project unpacked where the list does not look and renamed into place.
    {"FilesOfAnotherProjectMovedInAsAnUploadDoes",
     [](const std::string& root) {
         const TemporaryDirectory other;
         MakeWorkspace(other / "Workspace");
         const Sorn::Workspace workspace(root);
         const std::string unpacked = workspace.TemporaryDirectory() + "/ImportProject";
         fs::copy(Sorn::Workspace(other / "Workspace").ProjectDirectory(1), unpacked, fs::copy_options::recursive);
         fs::rename(unpacked, workspace.ProjectDirectory(1));
     }},
    // The start-up finds the record's project gone and deletes the record at once.
    {"NewProjectAfterAStartUp",
     [](const std::string& root) {
         EXPECT_EQ(RunOnWorkspace(root, true,
                                  [](Sorn::Workspace& workspace, const LogCapture& log) {
                                      EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "which is gone"));
                                      EXPECT_FALSE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1)));
                                      NewProjectWithAnImport(workspace);
                                  }),
                   0);
     }},
};

class NewProjectOfTheNumber : public ::testing::TestWithParam<std::tuple<Successor, bool>> {};

// A kill left a record of project 1, whose folder was then deleted by hand, and a new project
// took number 1: the start-up and the opening that follow leave the new project's scans as they
// are, and the record goes with a warning.
TEST_P(NewProjectOfTheNumber, KeepsItsOwnScans) {
    const auto& [successor, startUp] = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, directory / "Smoothed"));
    const Sorn::Workspace paths(root);
    // Deleted by hand, a folder is stamped at least a tick of the clock before any that replaces it.
    AwaitLaterFolderTime(paths.ProjectDirectory(1));
    fs::remove_all(paths.ProjectDirectory(1));
    ASSERT_NO_FATAL_FAILURE(successor.make(root));
    const auto own = Scans(paths);
    ASSERT_FALSE(own.empty());
    const bool left = ChangeJournal::Left(paths.TemporaryProjectDirectory(1));

    EXPECT_EQ(RunOnWorkspace(root, startUp,
                             [&](Sorn::Workspace& workspace, const LogCapture& log) {
                                 EXPECT_NO_THROW(OpenProject(1, workspace, 1000));
                                 EXPECT_FALSE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1)));
                                 if (left) {
                                     EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Deleting the record"));
                                 }
                             }),
              0);
    EXPECT_EQ(Scans(paths), own) << StateDifference(Scans(paths), own);
}

INSTANTIATE_TEST_SUITE_P(Successors, NewProjectOfTheNumber,
                         ::testing::Combine(::testing::ValuesIn(successors), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Successor, bool>>& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "ThenAStartUp" : "ThenAnOpening");
                         });

// After the kill, something befell scan 3's folder by hand.
struct LostScan {
    std::string name;
    std::function<void(const std::string& folder)> befall;
    bool startUp;
    // The cause for which the project does not open; "" when it opens.
    std::string failure;
};

void PrintTo(const LostScan& row, std::ostream* out) {
    *out << row.name;
}

class LostScanFolder : public ::testing::TestWithParam<LostScan> {};

// With scan 3's folder deleted by hand, the project opens without scan 3, the other scans as they
// were before the undo, and the record goes. Anything else that keeps scan 3 from its file, as a
// file where its folder was, still keeps the project shut, as before.
TEST_P(LostScanFolder, TheProjectOpensWithoutTheScan) {
    const auto& row = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string smoothed = directory / "Smoothed";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, smoothed));
    const Sorn::Workspace paths(root);
    row.befall(paths.ScanDirectory(1, 3));

    EXPECT_EQ(RunOnWorkspace(root, row.startUp,
                             [&](Sorn::Workspace& workspace, const LogCapture& log) {
                                 const auto changes = workspace.TemporaryProjectDirectory(1);
                                 if (!row.failure.empty()) {
                                     EXPECT_NE(
                                         ThrownMessage([&] { OpenProject(1, workspace, 1000); }).find(row.failure),
                                         std::string::npos);
                                     EXPECT_TRUE(ChangeJournal::Left(changes));
                                     return;
                                 }
                                 OpenProject open(1, workspace, 1000);
                                 std::vector<std::int32_t> listed;
                                 for (const auto& scan : open.project.ListScans({0}, false)) {
                                     listed.push_back(scan.scan);
                                 }
                                 EXPECT_EQ(listed, (std::vector<std::int32_t>{1, 2, 4}));
                                 EXPECT_TRUE(log.Contains(google::GLOG_WARNING, workspace.ScanFilename(1, 3)));
                                 EXPECT_FALSE(ChangeJournal::Left(changes));
                             }),
              0);
    if (row.failure.empty()) {
        auto expected = ReadWorkspaceState(smoothed, {});
        for (auto entry = expected.begin(); entry != expected.end();) {
            entry = entry->first.rfind("Scan-3", 0) == 0 ? expected.erase(entry) : std::next(entry);
        }
        EXPECT_EQ(Scans(paths), expected) << StateDifference(Scans(paths), expected);
    }
}

void Delete(const std::string& folder) {
    fs::remove_all(folder);
}

void ReplaceByAFile(const std::string& folder) {
    fs::remove_all(folder);
    WriteFileBytes(folder, "not a scan");
}

INSTANTIATE_TEST_SUITE_P(Folders, LostScanFolder,
                         ::testing::Values(LostScan{"DeletedThenAStartUp", Delete, true, ""},
                                           LostScan{"DeletedThenAnOpening", Delete, false, ""},
                                           LostScan{"AFileInItsPlaceThenAnOpening", ReplaceByAFile, false,
                                                    "Not a directory"}),
                         [](const ::testing::TestParamInfo<LostScan>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
