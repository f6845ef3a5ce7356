#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <glog/logging.h>

#include "Kor/Core/Logging.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/FileObstacles.h"
#include "Support/LogCapture.h"
#include "Support/OpenWatch.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;
using Kor::Testing::BecomeNobody;
using Kor::Testing::ClearedFileFlags;
using Kor::Testing::FileFaults;
using Kor::Testing::GiveToNobody;
using Kor::Testing::MountOwnFileSystem;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ReadWorkspaceState;
using Kor::Testing::RunInChild;
using Kor::Testing::SetFileFlag;
using Kor::Testing::StateDifference;
using Kor::Testing::SwapReport;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

const char* const workspaceDirectories[] = {"Calibration", "Logs", "Logs/Images", "Logs/Profile",
                                            "Projects",    "Settings", "Temporary", "TestScans"};

std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string LatestLogText(const std::string& root, const char* severity) {
    google::FlushLogFiles(google::GLOG_INFO);
    return ReadFileBytes(root + "/Logs/latest." + severity);
}

// Workspace creation moves the process's logging, so each of these runs in a child process.
TEST(WorkspaceCreateTest, MakesTheTreeAndSendsTheLogsIntoIt) {
    TemporaryDirectory directory;
    const std::string root = directory / "new/workspace";
    EXPECT_EQ(RunInChild([&] {
                  Workspace workspace;
                  workspace.Create(root);
                  for (const char* name : workspaceDirectories) {
                      EXPECT_TRUE(fs::is_directory(root + "/" + name)) << name;
                  }
                  for (const char* name : {"Calibration", "Logs/Images", "Logs/Profile", "Projects", "Settings", "Temporary",
                                           "TestScans"}) {
                      EXPECT_TRUE(fs::is_empty(root + "/" + name)) << name;
                  }
                  EXPECT_EQ(FLAGS_v, 1);
                  EXPECT_EQ(Logging::Internal::threadVerbosity, 1);
                  std::thread([] { EXPECT_EQ(Logging::Internal::threadVerbosity, 0); }).join();

                  LOG(INFO) << "an info line";
                  LOG(WARNING) << "a warning line";
                  LOG(ERROR) << "an error line";
                  for (const char* severity : {"INFO", "WARNING", "ERROR"}) {
                      const fs::path link = root + "/Logs/latest." + severity;
                      ASSERT_TRUE(fs::is_symlink(link)) << severity;
                      const std::string target = fs::read_symlink(link).string();
                      EXPECT_EQ(target.find('/'), std::string::npos);
                      EXPECT_TRUE(fs::is_regular_file(root + "/Logs/" + target));
                  }
                  EXPECT_NE(LatestLogText(root, "INFO").find("an info line"), std::string::npos);
                  EXPECT_NE(LatestLogText(root, "WARNING").find("a warning line"), std::string::npos);
                  EXPECT_EQ(LatestLogText(root, "WARNING").find("an info line"), std::string::npos);
                  EXPECT_NE(LatestLogText(root, "ERROR").find("an error line"), std::string::npos);
                  EXPECT_EQ(fs::read_symlink(root + "/Logs/latest.INFO").string().rfind("info.", 0), 0u);

                  // A second workspace takes the logging over.
                  const std::string second = directory / "second";
                  Workspace other;
                  other.Create(second);
                  LOG(WARNING) << "after the move";
                  EXPECT_NE(LatestLogText(second, "WARNING").find("after the move"), std::string::npos);
                  EXPECT_EQ(LatestLogText(root, "WARNING").find("after the move"), std::string::npos);

                  // Clear empties every part and keeps the directories.
                  other.Clear();
                  for (const char* name : workspaceDirectories) {
                      EXPECT_TRUE(fs::is_directory(second + "/" + name)) << name;
                  }
              }),
              0);
}

// A workspace holding broken and foreign things opens; nothing of the user's is deleted and
// what was left alone is in the warning log.
TEST(WorkspaceCreateTest, OpensAnExistingWorkspaceWithoutLosingAnything) {
    TemporaryDirectory directory;
    const std::string root = directory / "workspace";
    {
        Workspace workspace(root);
        fs::create_directories(workspace.ProjectsDirectory());
        Project project = workspace.NewProject("Kept");
        project.NewScan(0, 1, "", true, false, {});
        fs::create_directories(workspace.ScanDirectory(1, 1));
        WriteFileBytes(workspace.ScanFilename(1, 1), "ply");
        workspace.SaveProject(project);
        const Project truncated = workspace.NewProject("Truncated");
        WriteFileBytes(workspace.ProjectFilename(truncated.index), "{\"index\":");
        fs::create_directories(workspace.ProjectsDirectory() + "/Project-99999999999");
        WriteFileBytes(workspace.ProjectsDirectory() + "/letter.txt", "mine");
        fs::create_directories(workspace.CalibrationDirectory());
        WriteFileBytes(workspace.CalibrationCardFilename(), "cards");
        fs::create_directories(workspace.SettingsDirectory());
        WriteFileBytes(workspace.ScannerSettingsFilename(), "null");
        fs::create_directories(workspace.TestScansDirectory() + "/Scan-1");
        fs::create_directories(workspace.ProjectMergeDirectory(1));
    }
    EXPECT_EQ(RunInChild([&] {
                  Workspace workspace;
                  workspace.Create(root);
                  EXPECT_EQ(Names(root + "/Projects"),
                            (std::vector<std::string>{"Project-1", "Project-2", "Project-99999999999", "letter.txt"}));
                  EXPECT_EQ(workspace.OpenProject(1).name, "Kept");
                  EXPECT_EQ(ReadFileBytes(workspace.ProjectFilename(2)), "{\"index\":");
                  EXPECT_EQ(ReadFileBytes(workspace.CalibrationCardFilename()), "cards");
                  EXPECT_EQ(ReadFileBytes(workspace.ScannerSettingsFilename()), "null");
                  EXPECT_EQ(workspace.TestScanIndexes(), (std::vector<std::int32_t>{1}));
                  EXPECT_TRUE(fs::is_empty(workspace.TemporaryDirectory()));
                  const std::string warnings = LatestLogText(root, "WARNING");
                  EXPECT_NE(warnings.find("Repair projects exception: "), std::string::npos);
                  EXPECT_NE(warnings.find("letter.txt"), std::string::npos);
                  EXPECT_NE(warnings.find("Project-99999999999"), std::string::npos);
                  EXPECT_EQ(workspace.ListProjects().size(), 1u);
              }),
              0);
}

// Every file below the directory with its bytes, links as their targets.
std::map<std::string, std::string> Tree(const fs::path& directory) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = fs::relative(entry.path(), directory).string();
        if (entry.is_symlink()) {
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            tree[name] = ReadFileBytes(entry.path().string());
        }
    }
    return tree;
}

// Links that lead out of the workspace are left where they are, with a warning, and nothing
// behind them is emptied, repaired, read or written. Temporaries of ended writers go. (A temporary
// area that is a link stops every project's opening, as a record of a change may lie behind it:
// see RecordLinkTest.)
TEST(WorkspaceCreateTest, LeavesLinksAloneAndRemovesStaleTemporaries) {
    TemporaryDirectory directory;
    const std::string root = directory / "workspace";
    const std::string outside = directory / "outside";
    const std::string ended = std::to_string(std::numeric_limits<int>::max());
    const std::string running = std::to_string(getpid());  // the test process, parent of the child
    Workspace workspace(root);
    fs::create_directories(workspace.ProjectsDirectory());
    fs::create_directories(workspace.SettingsDirectory());
    Project project = workspace.NewProject("Inside");
    project.NewScan(0, 1, "", true, false, {});
    project.NewScan(0, 2, "", true, false, {});
    workspace.SaveProject(project);
    fs::create_directories(workspace.ScanDirectory(1, 1));
    WriteFileBytes(workspace.ScanFilename(1, 1), "ply inside");
    for (const std::string folder : {"scan", "project/Scans"}) {
        fs::create_directories(outside + "/" + folder);
    }
    WriteFileBytes(outside + "/scan/Scan-2.ply", "ply outside");
    WriteFileBytes(outside + "/scan/Scan-2.json", R"({"settings": {"turntable": {"steps": 8}}})");
    WriteFileBytes(outside + "/project/Project-2.json", R"({"index": 2, "name": "Outside"})");
    fs::create_directory_symlink(outside + "/scan", workspace.ScanDirectory(1, 2));
    fs::create_directory_symlink(outside + "/project", workspace.ProjectDirectory(2));
    const std::string projectFolder = workspace.ProjectDirectory(1);
    WriteFileBytes(projectFolder + "/.Project-1.json.tmp-" + ended + "-0-1", std::string(1000, 'x'));
    WriteFileBytes(workspace.SettingsDirectory() + "/.Scanner.json.tmp-" + ended + "-4-2", "{");
    const std::string live = projectFolder + "/.Project-1.json.tmp-" + running + "-0-1";
    WriteFileBytes(live, "being written");
    const auto outsideBefore = Tree(outside);

    EXPECT_EQ(RunInChild([&] {
                  Workspace opened;
                  opened.Create(root);
                  EXPECT_EQ(Tree(outside), outsideBefore);
                  EXPECT_TRUE(fs::is_symlink(opened.ScanDirectory(1, 2)));
                  EXPECT_EQ(Names(projectFolder),
                            (std::vector<std::string>{".Project-1.json.tmp-" + running + "-0-1", "Project-1.json", "Scans"}));
                  EXPECT_TRUE(fs::is_empty(opened.SettingsDirectory()));

                  // The scan behind the link is neither followed nor dropped: the project is left
                  // unrepaired, and the listing counts the project's own files.
                  const auto listed = opened.ListProjects();
                  ASSERT_EQ(listed.size(), 1u);
                  EXPECT_EQ(listed[0].size, fs::file_size(opened.ProjectFilename(1)) + fs::file_size(opened.ScanFilename(1, 1)));
                  Project inside = opened.OpenProject(1);
                  EXPECT_EQ(inside.ListScans({0}, false).size(), 2u);
                  EXPECT_NE(Testing::ThrownMessage([&] { opened.RepairProject(inside); })
                                .find(opened.ScanDirectory(1, 2) + " is a symbolic link"),
                            std::string::npos);
                  EXPECT_NE(Testing::ThrownMessage([&] { opened.OpenProject(2); }).find("is a symbolic link"), std::string::npos);
                  EXPECT_NE(LatestLogText(root, "WARNING").find("is a symbolic link"), std::string::npos);

                  EXPECT_NE(Testing::ThrownMessage([&] {
                                opened.RemoveProject(2);
                            }).find(opened.ProjectDirectory(2) + " is a symbolic link"),
                            std::string::npos);
                  EXPECT_TRUE(fs::is_symlink(opened.ProjectDirectory(2)));
                  opened.RemoveScan(1, 2);
                  opened.Clear();
                  EXPECT_EQ(Tree(outside), outsideBefore);
              }),
              0);
}

// Another folder put in the root's place while a start makes the workspace's folders, at each
// moment in turn: the folders are all made in one folder, the one the start opened as the root,
// never some of them in the folder that took its place.
TEST(WorkspaceCreateTest, TheFoldersOfAWorkspaceAreMadeInTheRootThatWasOpened) {
    const char* const topFolders[] = {"Calibration", "Logs", "Projects", "Settings", "Temporary", "TestScans"};
    std::int64_t exchanges = 0;
    for (std::int64_t swapAt = 0;; ++swapAt) {
        ASSERT_LT(swapAt, 1000) << "the runs never end";
        SCOPED_TRACE("the root exchanged before call " + std::to_string(swapAt));
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        const std::string other = directory / "Other";
        fs::create_directories(root);
        fs::create_directories(other);
        RunInChild([&] {
            FileFaults::ArmSwap(swapAt, root, other, root);
            try {
                Workspace().Create(root);
            } catch (const std::exception&) {
                // A start that fails may stop anywhere; what it made is judged all the same.
            }
            FileFaults::Disarm();
        });
        const SwapReport swap = FileFaults::TakeSwap();
        exchanges += swap.swapped ? 1 : 0;
        std::vector<std::string> made[2];
        for (const char* name : topFolders) {
            for (int folder = 0; folder < 2; ++folder) {
                if (fs::exists((folder == 0 ? root : other) + "/" + name)) {
                    made[folder].push_back(name);
                }
            }
        }
        EXPECT_TRUE(made[0].empty() || made[1].empty())
            << "made in the root's place: " << ::testing::PrintToString(made[0])
            << "; in the folder it was exchanged with: " << ::testing::PrintToString(made[1]);
        if (!swap.reached) {
            break;
        }
    }
    EXPECT_GT(exchanges, 0) << "the start was never reached with the folders exchanged";
}

void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFileBytes(path, bytes);
}

std::string CannotDelete(const std::string& part, const std::string& cause) {
    return "Cannot delete \"" + part + "\": " + cause + ".";
}

// What a removal, a change or another program left in the temporary area or beside the projects
// and the engine cannot delete stops no start: two starts in a row serve the projects, the
// warning log names the part with the system's cause, and the part stays for a later start.
// Each part is made by root; the engine runs as root or as an unprivileged user.
TEST(WorkspaceCreateTest, StartsServeTheProjectsBesideLeftoversThatCannotBeDeleted) {
    // What the start leaves, what it deletes beside it (may be empty), and the warning.
    struct Leftover {
        std::string kept;
        std::string gone;
        std::string warning;
    };
    const auto removedWithAnImmutableFile = [](const Workspace& files) {
        const std::string bin = files.TemporaryDirectory() + "/Removed-Project-3";
        Write(bin + "/Project-3.json", "{}");
        Write(bin + "/Scans/Scan-1/Scan-1.ply", "mesh");
        EXPECT_TRUE(SetFileFlag(bin + "/Scans/Scan-1/Scan-1.ply", FS_IMMUTABLE_FL, true));
        return Leftover{bin + "/Scans/Scan-1/Scan-1.ply", bin + "/Project-3.json",
                        CannotDelete(bin + "/Scans/Scan-1/Scan-1.ply", "Operation not permitted")};
    };
    const auto immutableFileOfAnotherProgram = [](const Workspace& files) {
        const std::string file = files.TemporaryDirectory() + "/notes.txt";
        Write(file, "mine");
        EXPECT_TRUE(SetFileFlag(file, FS_IMMUTABLE_FL, true));
        return Leftover{file, "", CannotDelete(file, "Operation not permitted")};
    };
    const auto removedWithScansOf555 = [](const Workspace& files) {
        const std::string scans = files.TemporaryDirectory() + "/Removed-Project-3/Scans";
        Write(scans + "/Scan-1/Scan-1.ply", "mesh");
        GiveToNobody(files.TemporaryDirectory());
        fs::permissions(scans, fs::perms(0555));
        return Leftover{scans + "/Scan-1", scans + "/Scan-1/Scan-1.ply",
                        CannotDelete(scans + "/Scan-1", "Permission denied")};
    };
    const auto unreadableRemovedBesideTheProjects = [](const Workspace& files) {
        const std::string bin = files.ProjectsDirectory() + "/.Removed-Project-3";
        Write(bin + "/Project-3.json", "{}");
        fs::permissions(bin, fs::perms(0700));
        return Leftover{bin, "", CannotDelete(bin, "Permission denied")};
    };
    const auto removedBesideTheProjectsWithAnAppendOnlyFolder = [](const Workspace& files) {
        const std::string scan = files.ProjectsDirectory() + "/.Removed-Project-3/Scans/Scan-1";
        Write(scan + "/Scan-1.ply", "mesh");
        Write(scan + "/Scan-1.json", "{}");
        EXPECT_TRUE(SetFileFlag(scan, FS_APPEND_FL, true));
        return Leftover{scan + "/Scan-1.ply", "", CannotDelete(scan + "/Scan-1.ply", "Operation not permitted")};
    };
    // Nothing on the mounted file system is the workspace's to delete.
    const auto removedWithAMountedScan = [](const Workspace& files) {
        const std::string scan = files.TemporaryDirectory() + "/Removed-Project-3/Scans/Scan-1";
        fs::create_directories(scan);
        MountOwnFileSystem(scan);
        Write(scan + "/Scan-1.ply", "mesh");
        return Leftover{scan + "/Scan-1.ply", "", CannotDelete(scan, "Device or resource busy")};
    };
    const auto unreadableTemporaryArea = [](const Workspace& files) {
        const std::string bin = files.TemporaryDirectory() + "/Removed-Project-3";
        Write(bin + "/Project-3.json", "{}");
        EXPECT_EQ(lchown(files.TemporaryDirectory().c_str(), 0, 0), 0);
        fs::permissions(files.TemporaryDirectory(), fs::perms(0733));
        return Leftover{bin, "",
                        "Cannot read the temporary directory " + files.TemporaryDirectory() + ": Permission denied."};
    };
    struct Case {
        const char* name;
        bool asEngineUser; // else as root; what the case makes is root's unless it gives it away
        std::function<Leftover(const Workspace&)> make;
    };
    const Case cases[] = {
        {"a removed project in the temporary area holding an immutable file", false, removedWithAnImmutableFile},
        {"an immutable file of another program in the temporary area", false, immutableFileOfAnotherProgram},
        {"a removed project in the temporary area with a Scans folder of mode 555, as the engine's user", true,
         removedWithScansOf555},
        {"a removed project beside the projects that the engine's user cannot read", true,
         unreadableRemovedBesideTheProjects},
        {"a removed project beside the projects holding an append-only folder", false,
         removedBesideTheProjectsWithAnAppendOnlyFolder},
        {"a removed project in the temporary area with a scan folder that is a mount point", false,
         removedWithAMountedScan},
        {"a temporary area that the engine's user cannot read", true, unreadableTemporaryArea},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const ClearedFileFlags cleared(directory.Path().string());
        const std::string root = directory / "workspace";
        Workspace files(root);
        fs::create_directories(files.ProjectsDirectory());
        fs::create_directories(files.TemporaryDirectory());
        files.NewProject("First");
        files.NewProject("Second");
        EXPECT_EQ(RunInChild([&] {
                      if (c.asEngineUser) {
                          GiveToNobody(directory.Path().string());
                      }
                      const Leftover leftover = c.make(files);
                      if (c.asEngineUser) {
                          BecomeNobody();
                      }
                      for (const int start : {1, 2}) {
                          Workspace workspace;
                          workspace.Create(root);
                          // The second start's warnings may go to the first one's file, which has
                          // the same name within a second.
                          if (start == 1) {
                              EXPECT_NE(LatestLogText(root, "WARNING").find(leftover.warning), std::string::npos)
                                  << leftover.warning;
                          }
                          EXPECT_EQ(workspace.ListProjects().size(), 2u) << start;
                          EXPECT_EQ(workspace.OpenProject(1).name, "First") << start;
                          EXPECT_EQ(workspace.OpenProject(2).name, "Second") << start;
                          EXPECT_TRUE(fs::exists(leftover.kept)) << start;
                          if (!leftover.gone.empty()) {
                              EXPECT_FALSE(fs::exists(leftover.gone)) << start;
                          }
                      }
                  }),
                  0);
    }
}

// A projects folder that the engine's user cannot read stops no start either: the start logs it,
// and a listing of the projects fails until it can be read.
TEST(WorkspaceCreateTest, StartsWhenTheProjectsFolderCannotBeRead) {
    TemporaryDirectory directory;
    const std::string root = directory / "workspace";
    Workspace files(root);
    fs::create_directories(files.ProjectsDirectory());
    files.NewProject("First");
    EXPECT_EQ(RunInChild([&] {
                  GiveToNobody(directory.Path().string());
                  ASSERT_EQ(lchown(files.ProjectsDirectory().c_str(), 0, 0), 0);
                  fs::permissions(files.ProjectsDirectory(), fs::perms(0700));
                  BecomeNobody();
                  for (const int start : {1, 2}) {
                      Workspace workspace;
                      workspace.Create(root);
                      if (start == 1) {
                          EXPECT_NE(LatestLogText(root, "WARNING")
                                        .find("Cannot read the projects directory \"" + files.ProjectsDirectory() +
                                              "\": Permission denied."),
                                    std::string::npos);
                      }
                      EXPECT_EQ(ThrownMessage([&] { workspace.ListProjects(); }),
                                "Cannot read " + files.ProjectsDirectory() + ": Permission denied.");
                  }
              }),
              0);
}

// Logging keeps going, but the log directory stays near the limit while the process runs.
TEST(WorkspaceCreateTest, LogsStayUnderTheLimitWhileTheProcessRuns) {
    TemporaryDirectory directory;
    const std::string root = directory / "workspace";
    EXPECT_EQ(RunInChild([&] {
                  Workspace workspace;
                  workspace.Create(root);
                  const std::string line(4000, 'x');
                  constexpr int lines = 12000;  // 48 MB of INFO lines
                  for (int i = 0; i < lines; ++i) {
                      LOG(INFO) << i << line;
                      if (i % 10 == 0) {
                          LOG(WARNING) << i << line;
                      }
                  }
                  LOG(INFO) << "the last line";
                  google::FlushLogFiles(google::GLOG_INFO);
                  std::uintmax_t total = 0;
                  int infoFiles = 0;
                  for (const auto& entry : fs::directory_iterator(root + "/Logs")) {
                      if (entry.is_regular_file() && !entry.is_symlink()) {
                          total += entry.file_size();
                          infoFiles += entry.path().filename().string().rfind("info.", 0) == 0 ? 1 : 0;
                      }
                  }
                  EXPECT_LE(total, 40u * 1048576);
                  EXPECT_GT(total, 16u * 1048576);
                  EXPECT_GE(infoFiles, 3) << "a full file is followed by a new one";
                  EXPECT_NE(LatestLogText(root, "INFO").find("the last line"), std::string::npos);
              }),
              0);
}

class WorkspaceLogsTest : public ::testing::Test {
protected:
    WorkspaceLogsTest() : workspace(root.Path().string()) {
        fs::create_directories(logs + "/Images");
        fs::create_directories(logs + "/Profile");
    }

    void WriteLog(const std::string& name, std::uintmax_t size) {
        WriteFileBytes(logs + "/" + name, "");
        fs::resize_file(logs + "/" + name, size);
    }

    TemporaryDirectory root;
    std::string logs = root / "Logs";
    Workspace workspace;
};

constexpr std::uintmax_t mebibyte = 1048576;

TEST_F(WorkspaceLogsTest, TrimmingRemovesTheOldestLogFilesOnlyAndNeverTheCurrentOnes) {
    WriteLog("info.1", 8 * mebibyte);  // the current file, though the oldest
    fs::create_symlink("info.1", logs + "/latest.INFO");
    WriteLog("warning.1", 8 * mebibyte);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteLog("error.1", 8 * mebibyte);
    WriteLog("info.2", 8 * mebibyte);
    WriteLog("warning.2", 8 * mebibyte);
    WriteLog("notes.txt", 100 * mebibyte);  // not a log file

    workspace.RemoveOldLogs(40 * mebibyte);
    EXPECT_EQ(Names(logs).size(), 9u);

    workspace.RemoveOldLogs(32 * mebibyte);
    EXPECT_EQ(Names(logs), (std::vector<std::string>{"Images", "Profile", "error.1", "info.1", "info.2", "latest.INFO",
                                                     "notes.txt", "warning.2"}));

    workspace.RemoveOldLogs(0);
    EXPECT_EQ(Names(logs), (std::vector<std::string>{"Images", "Profile", "info.1", "latest.INFO", "notes.txt"}));
}

TEST_F(WorkspaceLogsTest, ClearingKeepsTheCurrentFilesLinksAndForeignFiles) {
    WriteFileBytes(logs + "/Images/image.png", "");
    fs::create_directories(logs + "/Profile/deep");
    for (const char* name : {"info.X", "info.Y", "warning.X", "error.X", "notes.txt"}) {
        WriteLog(name, 10);
    }
    fs::create_symlink("info.X", logs + "/latest.INFO");
    fs::create_symlink("warning.X", logs + "/latest.WARNING");
    workspace.ClearLogs();
    EXPECT_EQ(Names(logs), (std::vector<std::string>{"Images", "Profile", "info.X", "latest.INFO", "latest.WARNING",
                                                     "notes.txt", "warning.X"}));
    EXPECT_TRUE(fs::is_empty(logs + "/Images"));
    EXPECT_TRUE(fs::is_empty(logs + "/Profile"));

    fs::remove(logs + "/latest.INFO");
    fs::remove(logs + "/latest.WARNING");
    workspace.ClearLogs();
    EXPECT_EQ(Names(logs), (std::vector<std::string>{"Images", "Profile", "notes.txt"}));
}

// Another program exchanges the logs' folder with a link to a folder of its own holding log files
// of the same names, at each moment of a trimming or clearing in turn: nothing there is deleted;
// the step deletes in the workspace's own folder or fails naming the link.
TEST(WorkspaceLogsSwapTest, NoLogFileBehindALinkSwappedInIsDeleted) {
    struct Row {
        std::string name;
        std::function<void(Workspace&)> step;
    };
    const Row rows[] = {
        {"RemoveOldLogs", [](Workspace& workspace) { workspace.RemoveOldLogs(0); }},
        {"ClearLogs", [](Workspace& workspace) { workspace.ClearLogs(); }},
    };
    for (const Row& row : rows) {
        std::int64_t exchanges = 0;
        for (std::int64_t swapAt = 0;; ++swapAt) {
            ASSERT_LT(swapAt, 1000) << "the runs never end";
            SCOPED_TRACE(row.name + " with the folder exchanged before call " + std::to_string(swapAt));
            const TemporaryDirectory directory;
            const std::string root = directory / "Workspace";
            const std::string logs = root + "/Logs";
            const std::string outside = directory / "Outside";
            const std::string link = directory / "Link";
            for (const std::string& folder : {logs, outside}) {
                fs::create_directories(folder);
                WriteFileBytes(folder + "/info.old", "old");
                WriteFileBytes(folder + "/warning.old", "old");
            }
            fs::create_directory_symlink(outside, link);
            const auto theirs = ReadWorkspaceState(outside, {});
            Workspace workspace(root);
            FileFaults::ArmSwap(swapAt, logs, link, logs);
            const std::string failure = ThrownMessage([&] { row.step(workspace); });
            FileFaults::Disarm();
            const SwapReport swap = FileFaults::TakeSwap();
            exchanges += swap.swapped ? 1 : 0;
            EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), theirs), "");
            EXPECT_TRUE(failure == "no exception" || failure.find(" is a symbolic link") != std::string::npos)
                << failure;
            if (!swap.reached) {
                break;
            }
        }
        EXPECT_GT(exchanges, 0) << row.name << " was never reached with the link in place";
    }
}

// A folder of the user's that another process puts in the log folder's place, holding entries of
// the names that logging makes: "latest" entries of its own (a file, and a link to a file of its
// own) and a log file.
void MakeUsersLogFolder(const std::string& folder) {
    fs::create_directories(folder);
    WriteFileBytes(folder + "/latest.WARNING", "mine");
    WriteFileBytes(folder + "/notes.txt", "mine");
    fs::create_symlink("notes.txt", folder + "/latest.ERROR");
    WriteFileBytes(folder + "/warning.20260101-000000.1", "mine");
}

// Every line that the engine logs after another process exchanges the log folder with a link to a
// folder of the user's, once or over and over in a tight loop, goes into the workspace's own log
// folder wherever that lies by now: no log file and no "latest" link is made behind the link, and
// the user's entries stay as they were, name for name and byte for byte.
TEST(WorkspaceLogsSwapTest, LinesLoggedAfterTheLogFolderIsSwappedStayInItsOwnFolder) {
    const struct {
        const char* name;
        bool racing;
    } rows[] = {{"exchanged once", false}, {"exchanged in a tight loop", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TemporaryDirectory directory;
        const std::string root = directory / "workspace";
        const std::string logs = root + "/Logs";
        const std::string outside = directory / "outside";
        const std::string link = directory / "link";
        MakeUsersLogFolder(outside);
        fs::create_directory_symlink(outside, link);
        const auto theirs = Tree(outside);
        EXPECT_EQ(RunInChild([&] {
                      Workspace workspace;
                      workspace.Create(root);
                      LOG(INFO) << "before the exchange";
                      const auto exchange = [&] {
                          return renameat2(AT_FDCWD, logs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
                      };
                      std::atomic<bool> logging{true};
                      std::promise<void> started;
                      std::thread racer;
                      if (row.racing) {
                          // In pairs, so that the folders end in their places; bounded in count.
                          racer = std::thread([&] {
                              for (int pair = 0; pair < 100000 && (pair == 0 || logging); ++pair) {
                                  EXPECT_TRUE(exchange() && exchange());
                                  if (pair == 0) {
                                      started.set_value();
                                  }
                              }
                          });
                          started.get_future().wait();
                      } else {
                          ASSERT_TRUE(exchange());
                      }
                      constexpr int lines = 300;
                      for (int i = 0; i < lines; ++i) {
                          // A new extension makes glog open a new file of every severity, and move
                          // its links to them.
                          if (i % 30 == 0) {
                              google::SetLogFilenameExtension(("." + std::to_string(i)).c_str());
                          }
                          LOG(WARNING) << "warning " << i;
                          LOG(ERROR) << "error " << i;
                      }
                      logging = false;
                      if (racer.joinable()) {
                          racer.join();
                      }
                      google::FlushLogFiles(google::GLOG_INFO);
                      EXPECT_EQ(Tree(outside), theirs);
                      // After one exchange the workspace's folder lies at the link's name.
                      const std::string own = row.racing ? logs : link;
                      EXPECT_NE(ReadFileBytes(own + "/latest.WARNING").find("warning " + std::to_string(lines - 1)),
                                std::string::npos);
                      EXPECT_NE(ReadFileBytes(own + "/latest.ERROR").find("error " + std::to_string(lines - 1)),
                                std::string::npos);
                  }),
                  0);
    }
}

// A log folder that is a link when the workspace is opened is named, as every step of the
// workspace names one, and nothing is written or made behind it; the workspace serves, and the
// lines that reach standard error still do.
TEST(WorkspaceLogsSwapTest, ALogFolderThatIsALinkAtTheStartIsNamedAndLeftAlone) {
    const TemporaryDirectory directory;
    const std::string root = directory / "workspace";
    const std::string logs = root + "/Logs";
    const std::string outside = directory / "outside";
    MakeUsersLogFolder(outside);
    fs::create_directories(root);
    fs::create_directory_symlink(outside, logs);
    const auto theirs = Tree(outside);
    EXPECT_EQ(RunInChild([&] {
                  testing::internal::CaptureStderr();
                  Workspace workspace;
                  workspace.Create(root);
                  LOG(WARNING) << "a warning line";
                  LOG(ERROR) << "an error line";
                  google::FlushLogFiles(google::GLOG_INFO);
                  const std::string errors = testing::internal::GetCapturedStderr();
                  EXPECT_NE(errors.find("Warning: Cannot use " + logs + ": " + logs +
                                        " is a symbolic link, which is never followed.\n"),
                            std::string::npos)
                      << errors;
                  EXPECT_NE(errors.find("an error line"), std::string::npos) << errors;
                  EXPECT_EQ(Tree(outside), theirs);
                  EXPECT_TRUE(fs::is_symlink(logs));
                  EXPECT_TRUE(workspace.ListProjects().empty());
              }),
              0);
}

TEST(WorkspaceCleaningTest, ScanImagesGoAndEverythingElseOfTheScansStays) {
    TemporaryDirectory root;
    Workspace workspace(root.Path().string());
    for (const std::string path : {"TestScans/Scan-1/Images/a.png", "TestScans/Scan-0/Images/a.png",
                                   "Projects/Project-1/Scans/Scan-2/Images/a.png", "Projects/Project-1/Scans/Scan-2/Scan-2.ply",
                                   "Projects/Project-0/Scans/Scan-2/Images/a.png"}) {
        fs::create_directories(fs::path(root / path).parent_path());
        WriteFileBytes(root / path, "x");
    }
    workspace.ClearScanImages();
    EXPECT_FALSE(fs::exists(root / "TestScans/Scan-1/Images"));
    EXPECT_TRUE(fs::exists(root / "TestScans/Scan-0/Images"));
    EXPECT_FALSE(fs::exists(root / "Projects/Project-1/Scans/Scan-2/Images"));
    EXPECT_TRUE(fs::exists(root / "Projects/Project-1/Scans/Scan-2/Scan-2.ply"));
    EXPECT_TRUE(fs::exists(root / "Projects/Project-0/Scans/Scan-2/Images"));

    workspace.RemoveScan(1, 7);
    workspace.RemoveScan(1, 2);
    EXPECT_TRUE(fs::is_empty(root / "Projects/Project-1/Scans"));
    workspace.ClearScans(5);

    fs::create_directories(root / "Projects/Project-3");
    fs::create_directories(root / "TestScans/Scan-1/Images");
    EXPECT_EQ(ThrownMessage([&] { workspace.ClearScanImages(); }),
              "Cannot read " + root / "Projects/Project-3/Scans" + ": No such file or directory.");
    EXPECT_FALSE(fs::exists(root / "TestScans/Scan-1/Images"));
}

// A link in the place of a folder that the clearing of scan images lists or of a scan, leading to
// a folder of the user's laid out the same way: the clearing opens and deletes nothing behind it,
// names it, and clears the images of the scans that are the workspace's own. A clearing by path
// listed the user's folders behind a linked test-scans, projects or scans folder.
TEST(WorkspaceCleaningTest, ScanImagesBehindALinkAreNeitherListedNorDeleted) {
    const char* const images[] = {"TestScans/Scan-1/Images/a.png", "Projects/Project-1/Scans/Scan-2/Images/a.png"};
    for (const std::string link :
         {"TestScans", "TestScans/Scan-1", "Projects", "Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-2"}) {
        SCOPED_TRACE(link);
        TemporaryDirectory directory;
        const fs::path root = directory / "Workspace";
        const fs::path outside = directory / "Outside";
        for (const char* image : images) {
            for (const fs::path& place : {root, outside}) {
                fs::create_directories((place / image).parent_path());
                WriteFileBytes(place / image, "x");
            }
        }
        fs::remove_all(root / link);
        fs::create_directory_symlink(outside / link, root / link);
        const auto theirs = Tree(outside);
        Workspace workspace(root.string());

        Testing::OpenWatch watch(outside.string());
        Testing::LogCapture log;
        workspace.ClearScanImages();
        EXPECT_EQ(watch.Taken(), "");
        EXPECT_EQ(Tree(outside), theirs);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"" + (root / link).string() + "\" is a symbolic link"));
        for (const char* image : images) {
            const bool linked = std::string(image).rfind(link + "/", 0) == 0;
            EXPECT_EQ(fs::exists(root / image), linked) << image;
        }
    }
}

// The public calls that empty the temporary area tell their caller what they could not delete or
// read, after deleting everything else; start-up alone goes on past that. A change kept for a
// later put-back and a record set aside are no failure: they stay on purpose.
TEST(WorkspaceCleaningTest, ClearingTheTemporaryAreaRaisesWhatCannotGo) {
    struct Case {
        const char* name;
        bool asEngineUser;
        // Puts what cannot go into the temporary area; the text that the clearing raises.
        std::function<std::string(const Workspace&)> make;
    };
    const Case cases[] = {
        {"an immutable file", false,
         [](const Workspace& files) {
             const std::string file = files.TemporaryDirectory() + "/Project-1/Merge/Merge.ply";
             Write(file, "mesh");
             EXPECT_TRUE(SetFileFlag(file, FS_IMMUTABLE_FL, true));
             return "Cannot delete " + file + ": Operation not permitted.";
         }},
        {"an area that the engine's user cannot read", true,
         [](const Workspace& files) {
             EXPECT_EQ(lchown(files.TemporaryDirectory().c_str(), 0, 0), 0);
             fs::permissions(files.TemporaryDirectory(), fs::perms(0733));
             return "Cannot read the temporary directory " + files.TemporaryDirectory() + ": Permission denied.";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const ClearedFileFlags cleared(directory.Path().string());
        const std::string root = directory / "workspace";
        Workspace files(root);
        for (const auto* name : {"Projects", "Calibration", "Settings", "TestScans", "Logs"}) {
            fs::create_directories(root + "/" + name);
        }
        Write(files.TemporaryDirectory() + "/Calibration/Cameras.json", "{}");
        // Emptied after the temporary area by Clear, all the same.
        Write(root + "/TestScans/Scan-1/Scan-1.ply", "ply");
        // Kept on purpose: a record set aside, and the change directory of a record left.
        Write(files.TemporaryDirectory() + "/Set-aside-Project-2-0/Change/note", "kept");
        Write(files.TemporaryProjectDirectory(3) + "/Change/K-Projects%2FProject-3%2FProject-3.json", "{}");
        EXPECT_EQ(
            RunInChild([&] {
                if (c.asEngineUser) {
                    GiveToNobody(directory.Path().string());
                }
                const std::string raised = c.make(files);
                if (c.asEngineUser) {
                    BecomeNobody();
                }
                Workspace workspace(root);
                EXPECT_NE(ThrownMessage([&] { workspace.ClearTemporaryDirectory(); }).find(raised), std::string::npos)
                    << raised;
                EXPECT_NE(ThrownMessage([&] { workspace.Clear(); }).find(raised), std::string::npos) << raised;
                if (!c.asEngineUser) {
                    EXPECT_FALSE(fs::exists(files.TemporaryDirectory() + "/Calibration")) << "the rest was left";
                    EXPECT_FALSE(fs::exists(root + "/TestScans/Scan-1")) << "Clear stopped at the temporary area";
                    EXPECT_TRUE(fs::exists(files.TemporaryDirectory() + "/Set-aside-Project-2-0/Change/note"));
                    EXPECT_TRUE(fs::exists(files.TemporaryProjectDirectory(3) + "/Change"));
                }
                EXPECT_NO_THROW(workspace.Create(root)) << "a start goes on past what cannot go";
            }),
            0);
    }
}

} // namespace
} // namespace Kor::Sorn
