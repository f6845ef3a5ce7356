#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/StagedProject.h"
#include "Kor/Sorn/Workspace/WorkingPath.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/FileObstacles.h"
#include "Support/FolderChain.h"
#include "Support/LogCapture.h"
#include "Support/PathFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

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

std::vector<std::int32_t> Listed(const Sorn::Workspace& workspace) {
    std::vector<std::int32_t> indexes;
    for (const auto& brief : workspace.ListProjects()) {
        indexes.push_back(brief.index);
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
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
                                          "/Source.ply: " + workspace.ProjectHeatMapDirectory(project) +
                                          " is a file, not a folder."),
                                std::string::npos)
                          << project;
                  }
                  EXPECT_EQ(ThrownMessage([&] { workspace.PutBackChange(1); }), "no exception");
              }),
              0);
}

struct DeepChainCase {
    const char* name;
    // The folder below which the chain lies.
    std::function<std::string(const Sorn::Workspace&)> top;
    // What deletes it once the workspace has started.
    std::function<void(Sorn::Workspace&)> deletion;
    std::vector<std::int32_t> listed;
};

void PrintTo(const DeepChainCase& row, std::ostream* out) {
    *out << row.name;
}

class WorkspaceDeepChain : public ::testing::TestWithParam<DeepChainCase> {};

// A chain of folders far deeper than the engine's descriptors, in the temporary folder or in a
// project, goes at start-up or with the project's removal, and the workspace serves: with a frame
// per level the start-up overflowed its stack on every start.
TEST_P(WorkspaceDeepChain, GoesAndTheWorkspaceServes) {
    const DeepChainCase& row = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    EXPECT_EQ(RunInChild([&] {
                  // On a file system of the child's own, which goes with it: a disk that discards
                  // the blocks of every folder deleted would take minutes over the chain.
                  MountOwnFileSystem(directory.Path());
                  const Sorn::Workspace files(root);
                  AddProject(files, 1, 10);
                  AddProject(files, 2, 10);
                  const std::string top = row.top(files);
                  fs::create_directories(top);
                  ASSERT_NO_FATAL_FAILURE(MakeChain(top, 20'000));
                  LimitOpenFiles(128);
                  Sorn::Workspace workspace;
                  workspace.Create(root);
                  row.deletion(workspace);
                  EXPECT_FALSE(fs::exists(top + "/level"));
                  EXPECT_EQ(Listed(workspace), row.listed);
                  EXPECT_EQ(workspace.RecoveredProject(2).index, 2);
              }),
              0);
}

const DeepChainCase deepChainCases[] = {
    {"InTheTemporaryFolderAtStartUp",
     [](const Sorn::Workspace& workspace) { return workspace.TemporaryProjectDirectory(1); },
     [](Sorn::Workspace&) {},
     {1, 2}},
    {"InAProjectOnItsRemoval",
     [](const Sorn::Workspace& workspace) { return workspace.ScanDirectory(1, 1); },
     [](Sorn::Workspace& workspace) { workspace.RemoveProjects({1}); },
     {2}},
};

INSTANTIATE_TEST_SUITE_P(Places, WorkspaceDeepChain, ::testing::ValuesIn(deepChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScratchCase {
    const char* name;
    // Makes the scratch folder's owner, which deletes it when it goes, and gives its path.
    std::function<std::shared_ptr<void>(const Sorn::Workspace&, std::string& path)> make;
};

void PrintTo(const ScratchCase& row, std::ostream* out) {
    *out << row.name;
}

class ScratchFolder : public ::testing::TestWithParam<ScratchCase> {};

// A scratch folder of the workspace goes through the tree deletion, reached from the root: with
// the folder that holds it swapped for a link to the user's copy of it, the user's folder of the
// same name is neither emptied nor deleted.
TEST_P(ScratchFolder, GoesWithoutFollowingALinkSwappedInOnItsWay) {
    const TemporaryDirectory directory;
    const Sorn::Workspace workspace(directory / "Workspace");
    fs::create_directories(workspace.TemporaryDirectory());
    std::string path;
    auto owner = GetParam().make(workspace, path);
    Write(path + "/Scan-1.ply", "scratch");
    const fs::path holder = fs::path(path).parent_path();
    const std::string outside = directory / "outside";
    fs::copy(holder, outside, fs::copy_options::recursive);
    Write(outside + "/" + fs::path(path).filename().string() + "/notes.txt", "the user's notes");
    fs::rename(holder, holder.string() + ".moved");
    fs::create_directory_symlink(outside, holder);
    const auto before = ReadWorkspaceState(outside, {});

    owner.reset();
    EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "");
}

const ScratchCase scratchCases[] = {
    {"AWorkingPath",
     [](const Sorn::Workspace& workspace, std::string& path) {
         auto owner = std::make_shared<Sorn::WorkingPath>(workspace, "DownloadProject-1.zip");
         path = owner->Path();
         return std::shared_ptr<void>(owner);
     }},
    {"AStagedProject",
     [](const Sorn::Workspace& workspace, std::string& path) {
         auto owner = std::make_shared<Sorn::StagedProject>(workspace);
         path = owner->Path();
         return std::shared_ptr<void>(owner);
     }},
};

INSTANTIATE_TEST_SUITE_P(Owners, ScratchFolder, ::testing::ValuesIn(scratchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Owner and mode of one entry, as a user running the engine under sudo may leave them.
void SetOwnerAndMode(const std::string& path, uid_t owner, fs::perms mode) {
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    fs::permissions(path, mode);
}

// A removal of projects one of which holds a part that the engine may not delete is refused
// before anything changes, naming that part: the project stays listed and opens, the other
// projects are served, and the engine starts again. Each part is made by root; the engine runs
// as root or as an unprivileged user, whom permissions stop too. What stops neither goes.
TEST(WorkspaceRemovalTest, AProjectWithAPartThatCannotBeDeletedIsRefusedWholeNamingThePart) {
    const std::string denied = "Permission denied";
    const std::string immutable = "it is marked immutable, which keeps everyone from deleting it";
    const std::string appendOnly = "it is marked append-only, which keeps everyone from deleting it or what it holds";
    const std::string sticky = "it belongs to another user in a sticky folder, where only owners may delete";
    const std::string mountPoint = "it is a mount point, where another file system is attached";
    // Each makes the part in project 2 and gives its path.
    const auto scansOf555 = [](const Sorn::Workspace& files) {
        fs::permissions(files.ScansDirectory(2), fs::perms(0555));
        return files.ScansDirectory(2);
    };
    const auto scanOwnedByRoot = [](const Sorn::Workspace& files) {
        SetOwnerAndMode(files.ScanFilename(2, 1), 0, fs::perms(0644));
        SetOwnerAndMode(files.ScanDirectory(2, 1), 0, fs::perms(0755));
        return files.ScanDirectory(2, 1);
    };
    const auto immutableFile = [](const Sorn::Workspace& files) {
        EXPECT_TRUE(SetFileFlag(files.ScanFilename(2, 1), FS_IMMUTABLE_FL, true));
        return files.ScanFilename(2, 1);
    };
    const auto appendOnlyScan = [](const Sorn::Workspace& files) {
        EXPECT_TRUE(SetFileFlag(files.ScanDirectory(2, 1), FS_APPEND_FL, true));
        return files.ScanDirectory(2, 1);
    };
    const auto scanInAStickyFolderOfRoot = [](const Sorn::Workspace& files) {
        SetOwnerAndMode(files.ScansDirectory(2), 0, fs::perms(01777));
        SetOwnerAndMode(files.ScanDirectory(2, 1), 0, fs::perms(0777));
        return files.ScanDirectory(2, 1);
    };
    // The mount is the child's own and goes with it; the scan's mesh is put on it, so that the
    // start-up repair keeps the scan.
    const auto mountedScan = [](const Sorn::Workspace& files) {
        MountOwnFileSystem(files.ScanDirectory(2, 1));
        WriteFileBytes(files.ScanFilename(2, 1), "mesh");
        return files.ScanDirectory(2, 1);
    };
    struct Case {
        const char* name;
        bool asEngineUser; // else as root
        std::function<std::string(const Sorn::Workspace&)> make;
        std::string cause; // empty when the removal goes through
    };
    const Case cases[] = {
        {"a Scans folder of mode 555, as the engine's user", true, scansOf555, denied},
        {"a Scans folder of mode 555, as root", false, scansOf555, ""},
        {"a scan folder owned by root, as the engine's user", true, scanOwnedByRoot, denied},
        {"an immutable file, as the engine's user", true, immutableFile, immutable},
        {"an immutable file, as root", false, immutableFile, immutable},
        {"an append-only scan folder, as root", false, appendOnlyScan, appendOnly},
        {"a scan of root's in a sticky folder of root's, as the engine's user", true, scanInAStickyFolderOfRoot,
         sticky},
        {"a scan folder that is a mount point, as the engine's user", true, mountedScan, mountPoint},
        {"a scan folder that is a mount point, as root", false, mountedScan, mountPoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory directory;
        const ClearedFileFlags cleared(directory.Path().string());
        const std::string root = directory / "Workspace";
        const Sorn::Workspace files(root);
        fs::create_directories(files.TemporaryDirectory());
        for (const std::int32_t project : {1, 2, 3}) {
            AddProject(files, project, 10);
        }
        EXPECT_EQ(RunInChild([&] {
                      if (c.asEngineUser) {
                          GiveToNobody(directory.Path().string());
                      }
                      const std::string part = c.make(files);
                      if (c.asEngineUser) {
                          BecomeNobody();
                      }
                      Sorn::Workspace workspace;
                      workspace.Create(root);
                      const auto before = ReadWorkspaceState(root, {"Logs"});
                      const std::string refusal = ThrownMessage([&] { workspace.RemoveProjects({1, 2}); });
                      std::vector<std::int32_t> left{3};
                      if (c.cause.empty()) {
                          EXPECT_EQ(refusal, "no exception");
                          EXPECT_TRUE(fs::is_empty(workspace.TemporaryDirectory()));
                      } else {
                          EXPECT_EQ(refusal, "Cannot remove " + part + ": " + c.cause + ".");
                          EXPECT_EQ(StateDifference(ReadWorkspaceState(root, {"Logs"}), before), "");
                          EXPECT_EQ(workspace.OpenProject(2).index, 2);
                          EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({1}); }), "no exception");
                          left = {2, 3};
                      }
                      EXPECT_EQ(Listed(workspace), left);
                      Sorn::Workspace restarted;
                      restarted.Create(root);
                      EXPECT_EQ(Listed(restarted), left);
                      EXPECT_EQ(restarted.OpenProject(3).index, 3);
                  }),
                  0);
    }
}

// A removal refused because the project cannot be renamed to the temporary area names the folder
// that refuses: the temporary area, as the place the project could not be moved into, when that
// one cannot be written; the project when it cannot leave its own folder. Nothing changes, and the
// project stays listed. As the engine's user, whom permissions stop.
TEST(WorkspaceRemovalTest, ARefusedRemovalNamesTheFolderThatRefuses) {
    const auto closed = [](const std::string& folder) { fs::permissions(folder, fs::perms(0555)); };
    const auto movedInto = [](const Sorn::Workspace& files) {
        return "it cannot be moved into " + files.TemporaryDirectory() + " to be deleted there: ";
    };
    const struct {
        const char* name;
        std::function<void(const Sorn::Workspace&)> refuse;
        std::function<std::string(const Sorn::Workspace&)> cause;
    } cases[] = {
        {"a temporary area of mode 555", [&](const Sorn::Workspace& files) { closed(files.TemporaryDirectory()); },
         [&](const Sorn::Workspace& files) { return movedInto(files) + "Permission denied"; }},
        {"a temporary area mounted read-only",
         [](const Sorn::Workspace& files) { MountReadOnlyView(files.TemporaryDirectory()); },
         [&](const Sorn::Workspace& files) { return movedInto(files) + "Read-only file system"; }},
        {"a projects folder of mode 555", [&](const Sorn::Workspace& files) { closed(files.ProjectsDirectory()); },
         [](const Sorn::Workspace&) { return std::string("Permission denied"); }},
        {"a projects folder mounted read-only",
         [](const Sorn::Workspace& files) { MountReadOnlyView(files.ProjectsDirectory()); },
         [](const Sorn::Workspace& files) { return files.ProjectsDirectory() + " is read-only"; }},
        // Where the access check does not see the read-only mount, the rename that follows is
        // refused as crossing mounts.
        {"a projects folder whose read-only mount refuses the rename alone",
         [](const Sorn::Workspace& files) {
             PathFaults::ReportReadOnly(files.ProjectsDirectory());
             FileFaults::ArmCalls(FileFaults::Calls::Renames, EXDEV, 0, true);
         },
         [](const Sorn::Workspace& files) { return files.ProjectsDirectory() + " is read-only"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        const Sorn::Workspace files(root);
        fs::create_directories(files.TemporaryDirectory());
        AddProject(files, 1, 10);
        EXPECT_EQ(RunInChild([&] {
                      GiveToNobody(directory.Path().string());
                      c.refuse(files);
                      BecomeNobody();
                      Sorn::Workspace workspace(root);
                      const auto before = ReadWorkspaceState(root, {});
                      EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({1}); }),
                                "Cannot remove " + files.ProjectDirectory(1) + ": " + c.cause(files) + ".");
                      EXPECT_EQ(StateDifference(ReadWorkspaceState(root, {}), before), "");
                      EXPECT_EQ(Listed(workspace), std::vector<std::int32_t>{1});
                  }),
                  0);
    }
}

// A deletion that fails once the project is renamed away, as on a file system that refuses it
// only then, leaves the removal complete: the rest is logged and left, and the next start
// deletes it.
TEST(WorkspaceRemovalTest, ADeletionThatFailsAfterTheRenameCompletesTheRemovalAndLogsWhatIsLeft) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const Sorn::Workspace files(root);
    fs::create_directories(files.TemporaryDirectory());
    AddProject(files, 1, 10);
    AddProject(files, 2, 10);
    const std::string bin = files.TemporaryDirectory() + "/Removed-Project-1";
    EXPECT_EQ(RunInChild([&] {
                  Sorn::Workspace workspace(root);
                  {
                      const LogCapture log;
                      const ArmedFileFaults faults(FileFaults::Calls::Removes, EIO, 0, true);
                      EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({1}); }), "no exception");
                      EXPECT_GT(FileFaults::Count(), 0);
                      for (const std::string part : {"/Project-1.json", "/Scans/Scan-1/Scan-1.ply"}) {
                          EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                                                   "Cannot delete \"" + bin + part + "\": Input/output error."))
                              << part;
                      }
                  }
                  EXPECT_EQ(Listed(workspace), std::vector<std::int32_t>{2});
                  EXPECT_TRUE(fs::exists(bin + "/Scans/Scan-1/Scan-1.ply"));
                  workspace.Create(root);
                  EXPECT_FALSE(fs::exists(bin));
                  EXPECT_EQ(Listed(workspace), std::vector<std::int32_t>{2});
              }),
              0);
}

// Removing a project removes a link that stands in its temporary directory's place, the link
// itself and nothing behind it, so that the next project given the number starts clean: its
// change record is looked for in a folder of its own again, and it opens. A temporary area that
// is itself a link is left alone, with the warning, and so is everything behind either link.
TEST(WorkspaceRemovalTest, ALinkInTheProjectsTemporaryPlaceGoesItselfAndNothingBehindIt) {
    const struct {
        const char* name;
        const char* link; // below the root
        bool gone;
    } cases[] = {
        {"a link in the project's temporary place", "Temporary/Project-1", true},
        {"a temporary area that is a link", "Temporary", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        const std::string outside = directory / "Outside";
        const Sorn::Workspace files(root);
        fs::create_directories(files.ProjectsDirectory());
        AddProject(files, 1, 10);
        Write(outside + "/UndoScan-0.ply", "theirs");
        Write(outside + "/Project-1/UndoScan-0.ply", "theirs");
        fs::create_directories(files.TemporaryDirectory());
        fs::remove(root + "/" + c.link);
        fs::create_directory_symlink(outside, root + "/" + c.link);
        const auto before = ReadWorkspaceState(outside, {});

        Sorn::Workspace workspace(root);
        const LogCapture log;
        EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({1}); }), "no exception");
        EXPECT_TRUE(Listed(workspace).empty());
        EXPECT_EQ(fs::exists(fs::symlink_status(root + "/" + c.link)), !c.gone);
        EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "");
        if (c.gone) {
            EXPECT_EQ(workspace.NewProject("Next").index, 1);
            EXPECT_EQ(ThrownMessage([&] { workspace.RecoveredProject(1); }), "no exception");
        } else {
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Leaving \"" + files.TemporaryProjectDirectory(1) +
                                                               "\" alone: \"" + files.TemporaryDirectory() +
                                                               "\" is a symbolic link, which is never followed."));
        }
    }
}

// Another program swaps the project's folder for a link to a folder of its own at one moment of the
// removal, as one that moves projects to another disk and links them back would, for each moment
// in turn: the removal either removes the project, its folder and its change record, or fails
// naming the cause, with the folder (wherever the swap left it) and its record kept. Nothing that
// the link leads to is touched, and a removal that did not happen never passes for one that did.
TEST(WorkspaceRemovalTest, AFolderSwappedForALinkIsRemovedWholeOrNotAtAll) {
    std::int64_t refused = 0;
    for (std::int64_t swapAt = 0;; ++swapAt) {
        ASSERT_LT(swapAt, 1000) << "the runs never end";
        SCOPED_TRACE("swapped before call " + std::to_string(swapAt));
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        const std::string outside = directory / "Outside";
        const std::string link = directory / "Link";
        const Sorn::Workspace files(root);
        fs::create_directories(files.TemporaryDirectory());
        AddProject(files, 1, 10);
        const std::string record = files.TemporaryProjectDirectory(1) + "/Change/record";
        Write(record, "a record");
        Write(outside + "/Project-1.json", R"({"index": 1, "name": "Theirs"})");
        fs::create_directory_symlink(outside, link);
        const auto project = ReadWorkspaceState(files.ProjectDirectory(1), {});
        const auto theirs = ReadWorkspaceState(outside, {});

        Sorn::Workspace workspace(root);
        FileFaults::ArmSwap(swapAt, files.ProjectDirectory(1), link, files.ProjectDirectory(1));
        const std::string removal = ThrownMessage([&] { workspace.RemoveProjects({1}); });
        FileFaults::Disarm();
        const SwapReport swap = FileFaults::TakeSwap();
        const std::string folder = swap.swapped ? link : files.ProjectDirectory(1);
        EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), theirs), "");
        if (removal == "no exception") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the removal passed for one that happened";
            EXPECT_FALSE(fs::exists(files.TemporaryProjectDirectory(1)));
        } else {
            EXPECT_EQ(removal.rfind("Cannot remove " + files.ProjectDirectory(1) + ": ", 0), 0u) << removal;
            EXPECT_EQ(StateDifference(ReadWorkspaceState(folder, {}), project), "") << removal;
            EXPECT_EQ(ReadFileBytes(record), "a record") << removal;
            refused += swap.swapped ? 1 : 0;
        }
        if (!swap.reached) {
            break;
        }
    }
    EXPECT_GT(refused, 0) << "no swap came before the removal was done";
}

} // namespace
} // namespace Kor::Testing
