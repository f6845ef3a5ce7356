#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/FileObstacles.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::ChangeJournal;
using Sorn::OpenProject;

// Where the temporary area lies: on the workspace's disk, where a project's changes are recorded
// in "Temporary/Project-<n>", or on a disk of its own, where they are recorded beside the project
// in ".Temporary".
enum class Layout { SameDisk, OwnDisk };

// A place on the way to a record, made a symbolic link to a folder of the user's.
struct LinkPlace {
    std::string name;
    Layout layout;
    // The place below the root, given the project's change directory below the root.
    std::function<std::string(const std::string& root, const std::string& changes)> place;
    // Whether other projects keep clear of the link: the temporary area holds every project's.
    bool othersServed = true;
};

void PrintTo(const LinkPlace& row, std::ostream* out) {
    *out << row.name;
}

std::string Relative(const std::string& root, const std::string& path) {
    return path.substr(root.size() + 1);
}

// The one folder of exchanges that an undo of a smoothing leaves beside its record.
std::string ExchangesFolder(const std::string& root, const std::string& changes) {
    for (const auto& entry : fs::directory_iterator(root + "/" + changes)) {
        if (entry.path().filename().string().rfind("Exchanges-", 0) == 0) {
            return Relative(root, entry.path().string());
        }
    }
    ADD_FAILURE() << "no exchanges beside the record in " << changes;
    return changes + "/Exchanges-";
}

const LinkPlace linkPlaces[] = {
    {"TheTemporaryArea", Layout::SameDisk, [](const std::string&, const std::string&) { return "Temporary"; },
     false},
    {"TheProjectsTemporaryFolder", Layout::SameDisk,
     [](const std::string&, const std::string&) { return "Temporary/Project-1"; }},
    {"TheRecordsFolder", Layout::SameDisk,
     [](const std::string&, const std::string& changes) { return changes + "/Change"; }},
    {"TheExchangesFolder", Layout::SameDisk, ExchangesFolder},
    {"TheHiddenChangeFolder", Layout::OwnDisk,
     [](const std::string&, const std::string& changes) { return changes; }},
    {"TheRecordsFolderBesideTheProject", Layout::OwnDisk,
     [](const std::string&, const std::string& changes) { return changes + "/Change"; }},
    {"TheExchangesFolderBesideTheProject", Layout::OwnDisk, ExchangesFolder},
    // The spare name of an exchange made by renames, which a put-back moves into a pair's place.
    {"TheSpareOfTheExchanges", Layout::SameDisk,
     [](const std::string&, const std::string& changes) { return changes + "/temp"; }},
    {"TheSpareOfTheExchangesBesideTheProject", Layout::OwnDisk,
     [](const std::string&, const std::string& changes) { return changes + "/temp"; }},
    // Not where this layout records changes, but where an earlier run on one disk did.
    {"TheProjectsTemporaryFolderOnItsOwnDisk", Layout::OwnDisk,
     [](const std::string&, const std::string&) { return "Temporary/Project-1"; }},
    // The project's own folder, or all projects, moved to another disk and linked back: the
    // record in the temporary area names files behind the link, and one beside the project lies
    // behind it.
    {"TheProjectsFolder", Layout::SameDisk, [](const std::string&, const std::string&) { return "Projects/Project-1"; }},
    {"TheProjects", Layout::SameDisk, [](const std::string&, const std::string&) { return "Projects"; }, false},
    {"TheProjectsFolderWithItsRecord", Layout::OwnDisk,
     [](const std::string&, const std::string&) { return "Projects/Project-1"; }},
};

// Project 2, with a scan of its own, which no link stands in the way of.
void MakeAnotherProject(const std::string& root) {
    Sorn::Workspace workspace(root);
    auto project = workspace.NewProject("Other");
    fs::create_directories(workspace.ScanDirectory(2, 1));
    fs::copy_file(workspace.ScanFilename(1, 1), workspace.ScanFilename(2, 1));
    project.NewScan(0, 1, "", true, false, {0.5f, 0.25f, 1, 1});
    workspace.SaveProject(project);
}

// Moves what is at the place to the user's folder, across disks too; an empty folder for none.
void MoveAside(const std::string& place, const std::string& folder) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(place))) {
        fs::create_directories(folder);
        return;
    }
    fs::rename(place, folder, error);
    if (error) {
        fs::copy(place, folder, fs::copy_options::recursive);
        fs::remove_all(place);
    }
}

// Runs the steps in a child, with the temporary area on a disk of its own for that layout, so
// that every process the steps start sees the same layout.
void InLayout(Layout layout, const std::string& root, const std::function<void()>& steps) {
    fs::create_directories(root + "/Temporary");
    EXPECT_EQ(RunInChild([&] {
                  if (layout == Layout::OwnDisk) {
                      ASSERT_NO_FATAL_FAILURE(MountOwnFileSystem(root + "/Temporary"));
                  }
                  steps();
              }),
              0);
}

class RecordBehindALink : public ::testing::TestWithParam<std::tuple<LinkPlace, bool>> {};

// A kill left an undo of a smoothing half done, and then the user's own folder, holding what was
// at that place and files of the user's, took the place of a folder on the way to the record as a
// symbolic link. The start-up, or the opening of the project, refuses project 1 naming the link,
// and reads, puts back, changes and deletes nothing behind it: the user's folder holds what it
// held, the project's scans stay as the kill left them, and project 2 opens.
TEST_P(RecordBehindALink, RefusesTheProjectAndLeavesTheLinkedFolderAlone) {
    const auto& [row, startUp] = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string outside = directory / "Mine";
    InLayout(row.layout, root, [&, &row = row, startUp = startUp] {
        ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, directory / "Smoothed"));
        MakeAnotherProject(root);
        const Sorn::Workspace paths(root);
        const std::string changes = Relative(root, paths.ProjectChangeDirectory(1));
        ASSERT_EQ(changes, row.layout == Layout::SameDisk ? "Temporary/Project-1" : "Projects/Project-1/.Temporary");
        const std::string link = root + "/" + row.place(root, changes);
        MoveAside(link, outside);
        WriteFileBytes(outside + "/notes.txt", "the user's notes");
        fs::create_directories(outside + "/Letters");
        WriteFileBytes(outside + "/Letters/Letter.txt", "the user's letter");
        fs::create_directory_symlink(outside, link);
        const auto before = ReadWorkspaceState(outside, {});
        const auto scans = ReadWorkspaceState(paths.ScansDirectory(1), {});

        EXPECT_EQ(RunInChild([&] {
                      LogCapture log;
                      Sorn::Workspace workspace(root);
                      if (startUp) {
                          workspace.Create(root);
                          EXPECT_TRUE(log.Contains(google::GLOG_ERROR, link + " is a symbolic link")) << link;
                      }
                      const std::string refused = ThrownMessage([&] { OpenProject(1, workspace, 1000); });
                      EXPECT_NE(refused.find(link + " is a symbolic link"), std::string::npos) << refused;
                      if (row.othersServed) {
                          OpenProject other(2, workspace, 1000);
                          EXPECT_EQ(other.project.ListScans({0}, false).size(), 1u);
                      } else {
                          const std::string other = ThrownMessage([&] { OpenProject(2, workspace, 1000); });
                          EXPECT_NE(other.find(link + " is a symbolic link"), std::string::npos) << other;
                      }
                  }),
                  0);
        EXPECT_TRUE(fs::is_symlink(link));
        const auto after = ReadWorkspaceState(outside, {});
        EXPECT_EQ(after, before) << StateDifference(after, before);
        const auto scansAfter = ReadWorkspaceState(paths.ScansDirectory(1), {});
        EXPECT_EQ(scansAfter, scans) << StateDifference(scansAfter, scans);
    });
}

INSTANTIATE_TEST_SUITE_P(Places, RecordBehindALink, ::testing::Combine(::testing::ValuesIn(linkPlaces), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LinkPlace, bool>>& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "AtStartUp" : "AtAnOpening");
                         });

class FolderLinkedBack : public ::testing::TestWithParam<std::string> {};

// A kill left an undo of a smoothing half done, and then the project's folder, or all projects,
// were moved to another disk and linked back. The start-up neither deletes the record nor puts
// anything back behind the link, and the project is refused naming the link; so is its removal,
// which says how to remove it, and deletes nothing, its record included. Once the folder is back in
// its place, the next start puts the change back and the project opens as before the undo.
TEST_P(FolderLinkedBack, KeepsTheRecordUntilTheFolderIsBack) {
    const std::string& place = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string smoothed = directory / "Smoothed";
    const std::string moved = directory / "OtherDisk";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, smoothed));
    const Sorn::Workspace paths(root);
    const std::string link = root + "/" + place;
    MoveAside(link, moved);
    fs::create_directory_symlink(moved, link);
    const auto before = ReadWorkspaceState(moved, {});

    EXPECT_EQ(RunInChild([&] {
                  LogCapture log;
                  Sorn::Workspace workspace;
                  workspace.Create(root);
                  EXPECT_FALSE(log.Contains(google::GLOG_WARNING, "Deleting the record"));
                  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, link + " is a symbolic link")) << link;
                  const std::string refused = ThrownMessage([&] { OpenProject(1, workspace, 1000); });
                  EXPECT_NE(refused.find(link + " is a symbolic link"), std::string::npos) << refused;
                  const auto temporary = ReadWorkspaceState(workspace.TemporaryDirectory(), {});
                  EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({1}); }),
                            "Cannot remove " + workspace.ProjectDirectory(1) + ": " + link +
                                " is a symbolic link, which is never followed. Move the folder that it leads to "
                                "back to " +
                                link + " first, then remove the project.");
                  EXPECT_EQ(StateDifference(ReadWorkspaceState(workspace.TemporaryDirectory(), {}), temporary), "");
                  EXPECT_TRUE(fs::is_symlink(link));
                  EXPECT_TRUE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1), root));
              }),
              0);
    const auto after = ReadWorkspaceState(moved, {});
    EXPECT_EQ(after, before) << StateDifference(after, before);

    fs::remove(link);
    fs::rename(moved, link);
    EXPECT_EQ(RunInChild([&] {
                  Sorn::Workspace workspace;
                  workspace.Create(root);
                  OpenProject open(1, workspace, 1000);
                  EXPECT_EQ(open.project.ListScans({0}, false).size(), 4u);
                  EXPECT_FALSE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1), root));
              }),
              0);
    const auto expected = ReadWorkspaceState(smoothed, {});
    const auto scans = ReadWorkspaceState(paths.ScansDirectory(1), {});
    EXPECT_EQ(scans, expected) << StateDifference(scans, expected);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderLinkedBack, ::testing::Values("Projects/Project-1", "Projects"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "Projects" ? std::string("TheProjects")
                                                             : std::string("TheProjectsFolder");
                         });

// A folder of the workspace that holds the projects or the temporary area, found to be no folder
// while no change was cut short anywhere.
struct NoFolder {
    std::string name;
    std::string place;
    bool link;
    // What opening project 1 says then; "" when it opens.
    std::string refusal;
};

void PrintTo(const NoFolder& row, std::ostream* out) {
    *out << row.name;
}

class WorkspaceFolderThatIsNoFolder : public ::testing::TestWithParam<NoFolder> {};

// Such a folder is named for what it is, and never as a record of a change: the start-up says
// nothing of a change cut short, and opening the project either works or names the file or link.
TEST_P(WorkspaceFolderThatIsNoFolder, IsNamedForWhatItIsAndNeverAsARecord) {
    const NoFolder& row = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    MakeWorkspace(root);
    const std::string place = root + "/" + row.place;
    fs::remove_all(place);
    if (row.link) {
        fs::create_directories(directory / "Mine");
        fs::create_directory_symlink(directory / "Mine", place);
    } else {
        WriteFileBytes(place, "not a folder");
    }

    EXPECT_EQ(RunInChild([&] {
                  LogCapture log;
                  Sorn::Workspace workspace;
                  workspace.Create(root);
                  const std::string refused = ThrownMessage([&] { OpenProject(1, workspace, 1000); });
                  for (const auto& text : log.Texts()) {
                      EXPECT_EQ(text.find("cut short"), std::string::npos) << text;
                      EXPECT_EQ(text.find("record"), std::string::npos) << text;
                  }
                  if (row.refusal.empty()) {
                      EXPECT_EQ(refused, "no exception");
                  } else {
                      EXPECT_NE(refused.find(place + row.refusal), std::string::npos) << refused;
                      EXPECT_EQ(refused.find("record"), std::string::npos) << refused;
                  }
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(
    Places, WorkspaceFolderThatIsNoFolder,
    ::testing::Values(NoFolder{"TheTemporaryAreaAFile", "Temporary", false, ""},
                      NoFolder{"TheTemporaryAreaALink", "Temporary", true, " is a symbolic link, which is never followed"},
                      NoFolder{"TheProjectsAFile", "Projects", false, " is a file, not a folder"}),
    [](const ::testing::TestParamInfo<NoFolder>& info) { return info.param.name; });

// Files that the user or another program put into the folder of a record are theirs: the
// start-up that puts the record back, the opening and closing of the project, and a later
// start-up leave them where they are, each time with a warning, while the project opens as
// before the change that was cut short.
TEST(RecordFolderTest, NamesOfNoRecordStayInTheRecordsFolder) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string smoothed = directory / "Smoothed";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, smoothed));
    const Sorn::Workspace paths(root);
    const std::string record = paths.TemporaryProjectDirectory(1) + "/Change";
    WriteFileBytes(record + "/notes.txt", "the user's notes");
    fs::create_directories(record + "/Letters");
    WriteFileBytes(record + "/Letters/Letter.txt", "the user's letter");
    const auto strays = [&] {
        auto state = ReadWorkspaceState(record, {});
        for (auto entry = state.begin(); entry != state.end();) {
            entry = entry->first == "notes.txt" || entry->first.rfind("Letters", 0) == 0 ? std::next(entry)
                                                                                         : state.erase(entry);
        }
        return state;
    };
    const auto before = strays();
    ASSERT_EQ(before.size(), 3u);

    const struct {
        const char* name;
        bool startUp;
        bool opening;
    } steps[] = {
        {"a start-up that puts the record back", true, false},
        {"an opening and closing", false, true},
        {"a later start-up", true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(RunInChild([&] {
                      LogCapture log;
                      Sorn::Workspace workspace(root);
                      if (step.startUp) {
                          workspace.Create(root);
                      }
                      if (step.opening) {
                          OpenProject open(1, workspace, 1000);
                      }
                      EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                                               "Leaving in \"" + record +
                                                   "\" what is no record of a change of these files: \"Letters\", "
                                                   "\"notes.txt\" (2 entries)."));
                  }),
                  0);
        EXPECT_EQ(strays(), before);
    }
    EXPECT_FALSE(ChangeJournal::Left(paths.TemporaryProjectDirectory(1)));
    const auto expected = ReadWorkspaceState(smoothed, {});
    const auto scans = ReadWorkspaceState(paths.ScansDirectory(1), {});
    EXPECT_EQ(scans, expected) << StateDifference(scans, expected);
}

// A record that finds another project in its project's place is set aside beside the change
// directories, under the first free name: a link that holds a name of set-aside records is a
// name taken, and nothing behind it is read or changed.
TEST(RecordFolderTest, ASetAsideRecordPassesOverALinkInItsPlace) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string mine = directory / "Mine";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, directory / "Smoothed"));
    const Sorn::Workspace paths(root);
    const std::string other = directory / "Other";
    MakeWorkspace(other);
    auto another = Sorn::Workspace(other).OpenProject(1);
    another.name = "Another";
    Sorn::Workspace(other).SaveProject(another);
    fs::remove_all(paths.ProjectDirectory(1));
    fs::copy(Sorn::Workspace(other).ProjectDirectory(1), paths.ProjectDirectory(1), fs::copy_options::recursive);
    fs::create_directories(mine);
    WriteFileBytes(mine + "/notes.txt", "the user's notes");
    const std::string link = paths.TemporaryDirectory() + "/Set-aside-Project-1-0";
    fs::create_directory_symlink(mine, link);
    const auto before = ReadWorkspaceState(mine, {});

    EXPECT_EQ(RunInChild([&] {
                  LogCapture log;
                  Sorn::Workspace workspace;
                  workspace.Create(root);
                  EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Setting aside the record"));
                  EXPECT_EQ(OpenProject(1, workspace, 1000).project.name, "Another");
              }),
              0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(paths.TemporaryDirectory() + "/Set-aside-Project-1-1/Change"));
    const auto after = ReadWorkspaceState(mine, {});
    EXPECT_EQ(after, before) << StateDifference(after, before);
}

} // namespace
} // namespace Kor::Testing
