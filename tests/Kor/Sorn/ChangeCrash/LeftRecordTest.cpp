#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/CopyingTools.h"
#include "Support/FileFaults.h"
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
         // Another project of the same shape, as a user's are.
         Sorn::Workspace otherWorkspace(other / "Workspace");
         auto project = otherWorkspace.OpenProject(1);
         project.name = "Another";
         otherWorkspace.SaveProject(project);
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

// The file system that the workspace lies on: the test machine's own disk, or one that knows its
// files otherwise.
using Disk = std::optional<OwnFileSystem>;

std::string DiskName(const Disk& disk) {
    return disk ? Name(*disk) : "OwnDisk";
}

// Runs the test's steps in a child that has the disk mounted on the test's directory, so that
// every process that the steps start sees it too.
void OnDisk(const Disk& disk, const std::string& directory, const std::function<void()>& steps) {
    EXPECT_EQ(RunInChild([&] {
                  if (disk) {
                      ASSERT_NO_FATAL_FAILURE(MountOwnFileSystem(directory, *disk));
                  }
                  steps();
              }),
              0);
}

class NewProjectOfTheNumber : public ::testing::TestWithParam<std::tuple<Successor, bool, Disk>> {};

// A kill left a record of project 1, whose folder was then deleted by hand, and a new project
// took number 1: the start-up and the opening that follow leave the new project's scans as they
// are, on file systems that reuse a deleted folder's number at once and keep no time of making
// (ext4 with small inodes) or that number their files anew at each mount (overlays). The record
// goes with a warning: deleted when the start-up finds the folder gone, else set aside whole.
TEST_P(NewProjectOfTheNumber, KeepsItsOwnScans) {
    const auto& [successor, startUp, disk] = GetParam();
    const TemporaryDirectory directory;
    OnDisk(disk, directory.Path().string(), [&, &successor = successor, startUp = startUp] {
        const std::string root = directory / "Workspace";
        ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, directory / "Smoothed"));
        const Sorn::Workspace paths(root);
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
                                         EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Setting aside the record"));
                                         EXPECT_TRUE(fs::is_directory(workspace.TemporaryDirectory() +
                                                                      "/Set-aside-Project-1-0/Change"));
                                     }
                                 }),
                  0);
        EXPECT_EQ(Scans(paths), own) << StateDifference(Scans(paths), own);
    });
}

const Disk disks[] = {std::nullopt, OwnFileSystem::Tmpfs, OwnFileSystem::Ext4WithoutBirthTimes, OwnFileSystem::Overlay};

INSTANTIATE_TEST_SUITE_P(Successors, NewProjectOfTheNumber,
                         ::testing::Combine(::testing::ValuesIn(successors), ::testing::Bool(),
                                            ::testing::ValuesIn(disks)),
                         [](const ::testing::TestParamInfo<std::tuple<Successor, bool, Disk>>& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "ThenAStartUp" : "ThenAnOpening") + "On" +
                                    DiskName(std::get<2>(info.param));
                         });

// How a user moves a workspace to a bigger disk after a crash: every file gets a new inode
// number and keeps its times; cp -a keeps the hard links among the files too, rsync -a does not.
const std::pair<const char*, std::vector<std::string>> copiers[] = {
    {"CpA", {"cp", "-a"}},
    {"RsyncA", {"rsync", "-a"}},
};

class CopiedWorkspace : public ::testing::TestWithParam<std::tuple<std::size_t, bool, Disk>> {};

// A kill left an undo of a smoothing half done, and the workspace was copied whole before the
// engine started again, to a disk of the same kind or to one whose clock keeps whole seconds:
// the copy's record is its own, and project 1 opens with its scans as they were before the undo,
// never with some scans smoothed and others not.
TEST_P(CopiedWorkspace, OpensAsBeforeTheChangeThatWasCutShort) {
    const auto& [copier, startUp, disk] = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string smoothed = directory / "Smoothed";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, smoothed));
    fs::create_directories(directory / "Disk");
    OnDisk(disk, directory / "Disk", [&, copier = copier, startUp = startUp] {
        const std::string copy = directory / "Disk/Copy";
        auto command = copiers[copier].second;
        command.push_back(command.front() == "rsync" ? root + "/" : root);
        command.push_back(copy);
        ASSERT_EQ(RunCommand(command).exitStatus, 0) << command.front() << " (packages coreutils and rsync) failed.";

        EXPECT_EQ(RunOnWorkspace(copy, startUp,
                                 [&](Sorn::Workspace& workspace, const LogCapture&) {
                                     EXPECT_NO_THROW(OpenProject(1, workspace, 1000));
                                     EXPECT_FALSE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1)));
                                 }),
                  0);
        const auto expected = ReadWorkspaceState(smoothed, {});
        const auto scans = Scans(Sorn::Workspace(copy));
        EXPECT_EQ(scans, expected) << StateDifference(scans, expected);
    });
}

INSTANTIATE_TEST_SUITE_P(Copies, CopiedWorkspace,
                         ::testing::Combine(::testing::Values(0u, 1u), ::testing::Bool(),
                                            ::testing::Values(Disk{}, Disk{OwnFileSystem::Ext4WithoutBirthTimes})),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool, Disk>>& info) {
                             return std::string(copiers[std::get<0>(info.param)].first) +
                                    (std::get<1>(info.param) ? "ThenAStartUp" : "ThenAnOpening") + "On" +
                                    DiskName(std::get<2>(info.param));
                         });

// What befalls project 1's files, or the whole workspace, after the kill, keeping their bytes but
// not their times or inode numbers: the workspace's root to start on then.
struct SameBytes {
    std::string name;
    std::function<std::string(const std::string& root, const std::string& elsewhere)> befall;
};

void PrintTo(const SameBytes& row, std::ostream* out) {
    *out << row.name;
}

std::string ProjectFile(const std::string& root) {
    return Sorn::Workspace(root).ProjectFilename(1);
}

std::string ScanFile(const std::string& root, std::int32_t scan) {
    return Sorn::Workspace(root).ScanFilename(1, scan);
}

// A copier that gives every file a new inode number and the time of the copy.
std::function<std::string(const std::string&, const std::string&)>
CopiedWithoutTimes(const std::vector<std::string>& copier) {
    return [copier](const std::string& root, const std::string& elsewhere) {
        auto command = copier;
        command.push_back(command.front() == "rsync" ? root + "/" : root);
        command.push_back(elsewhere);
        EXPECT_EQ(RunCommand(command).exitStatus, 0) << command.front() << " (packages coreutils, rsync, python3)";
        return elsewhere;
    };
}

const SameBytes sameBytes[] = {
    {"ProjectFileTouched",
     [](const std::string& root, const std::string&) {
         TouchAnHourLater(ProjectFile(root));
         return root;
     }},
    {"ProjectFileRestoredInPlaceByAPlainCp",
     [](const std::string& root, const std::string&) {
         RewriteInPlace(ProjectFile(root));
         return root;
     }},
    {"ProjectFileSavedAgainByAnEditor",
     [](const std::string& root, const std::string&) {
         SaveAsANewFile(ProjectFile(root));
         return root;
     }},
    {"ProjectFileCopiedBackWithItsTimeFromFloatingPointSeconds",
     [](const std::string& root, const std::string& elsewhere) {
         CopyTimedFromFloatingPointSeconds(ProjectFile(root), elsewhere);
         fs::rename(elsewhere, ProjectFile(root));
         return root;
     }},
    {"WorkspaceCopiedWithTimesFromFloatingPointSeconds",
     [](const std::string& root, const std::string& elsewhere) {
         CopyTimedFromFloatingPointSeconds(root, elsewhere);
         return elsewhere;
     }},
    // Scan 2 was exchanged before the kill, scan 4 was not: the record knows neither by a second
    // name, only by the marks and digests of the pair it belongs to.
    {"AnExchangedScanTouched",
     [](const std::string& root, const std::string&) {
         TouchAnHourLater(ScanFile(root, 2));
         return root;
     }},
    {"EveryFileTouched",
     [](const std::string& root, const std::string&) {
         for (const auto& entry : fs::recursive_directory_iterator(root)) {
             if (fs::is_regular_file(entry.symlink_status())) {
                 TouchAnHourLater(entry.path().string());
             }
         }
         return root;
     }},
    {"AnExchangedScanRestoredInPlaceByAPlainCp",
     [](const std::string& root, const std::string&) {
         RewriteInPlace(ScanFile(root, 2));
         return root;
     }},
    {"AScanNotYetExchangedWrittenAgainAsANewFile",
     [](const std::string& root, const std::string&) {
         SaveAsANewFile(ScanFile(root, 4));
         return root;
     }},
    {"WorkspaceCopiedByCpR", CopiedWithoutTimes({"cp", "-r"})},
    {"WorkspaceCopiedByRsyncR", CopiedWithoutTimes({"rsync", "-r"})},
    {"WorkspaceCopiedByACopyTreeWithoutTimes",
     CopiedWithoutTimes({"/usr/bin/python3", "-c",
                         "import shutil, sys; shutil.copytree(sys.argv[1], sys.argv[2], copy_function=shutil.copy)"})},
};

// Project 1 opens on the workspace at the root, after a start-up when asked, with its four scans as
// they are in the folder given, and no record is left.
void ExpectOpensWithTheScansOf(const std::string& root, bool startUp, const std::string& scans) {
    EXPECT_EQ(RunOnWorkspace(root, startUp,
                             [&](Sorn::Workspace& workspace, const LogCapture&) {
                                 OpenProject open(1, workspace, 1000);
                                 EXPECT_EQ(open.project.ListScans({0}, false).size(), 4u);
                                 EXPECT_FALSE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1)));
                             }),
              0);
    const auto expected = ReadWorkspaceState(scans, {});
    const auto found = Scans(Sorn::Workspace(root));
    EXPECT_EQ(found, expected) << StateDifference(found, expected);
}

class FilesKeptTheirBytes : public ::testing::TestWithParam<std::tuple<SameBytes, bool>> {};

// A kill left an undo of a smoothing half done, and then the project's files were touched, saved
// again or copied back with the same bytes, or the workspace was copied by a script or a copier
// that keeps no times: the engine still knows its record by the files' bytes, and project 1 opens
// with its scans as they were before the undo.
TEST_P(FilesKeptTheirBytes, OpenAsBeforeTheChangeThatWasCutShort) {
    const auto& [row, startUp] = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string smoothed = directory / "Smoothed";
    ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, smoothed));
    const std::string at = row.befall(root, directory / "Elsewhere");
    ExpectOpensWithTheScansOf(at, startUp, smoothed);
}

INSTANTIATE_TEST_SUITE_P(Fates, FilesKeptTheirBytes,
                         ::testing::Combine(::testing::ValuesIn(sameBytes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SameBytes, bool>>& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "ThenAStartUp" : "ThenAnOpening");
                         });

// A file of the user's put after the kill in a place that the record names, in the workspace or in
// a copy of it.
struct UsersFile {
    std::string name;
    // The place, in the workspace at the root.
    std::function<std::string(const std::string& root)> place;
    // Puts the file there; the workspace's root to start on then.
    std::function<std::string(const std::string& root, const std::string& elsewhere)> put;
    // The change that the kill cut short, with the scans as it found them copied to the folder given.
    std::function<void(const std::string& root, const std::string& scansBefore)> kill =
        [](const std::string& root, const std::string& scansBefore) { KillAnUndoOfASmoothing(root, scansBefore); };
    Disk disk = std::nullopt;
    // Whether scan 1 gets the new mesh that the change wrote for it, as Temp.ply beside it, once the
    // user's file is moved out, in place of the one the change found, which the user wrote over.
    bool scan1GetsItsNewMesh = false;
};

void PrintTo(const UsersFile& row, std::ostream* out) {
    *out << row.name;
}

const std::string usersMesh = "ply\nthe user's own mesh\n";

std::string Scan2(const std::string& root) {
    return ScanFile(root, 2);
}

// A file of the same size as the one in the place, whose time is that file's cut to the second,
// as a disk with a clock of whole seconds gives it, written over it in place.
void SameSizeCutToTheSecond(const std::string& path) {
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    ASSERT_NE(status.st_mtim.tv_nsec, 0) << "the test needs a disk with a finer clock than seconds";
    WriteFileBytes(path, std::string(static_cast<std::size_t>(status.st_size), 'u'));
    const timespec times[2] = {{0, UTIME_OMIT}, {status.st_mtim.tv_sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string Scan1(const std::string& root) {
    return ScanFile(root, 1);
}

class FilePutByTheUser : public ::testing::TestWithParam<UsersFile> {};

// A kill left a change half done (an undo of a smoothing, before it replaced the project file, or
// a cut of scans), and the user then put a file of their own in a place that the record names: the
// put-back would exchange it away into the temporary area, which the next start empties, put the
// project file back over it, or drop it with the file that the change wrote there. The project is
// refused instead, naming that file and saying what to do, and the file stays where the user put
// it, with the record. Once the user has moved it out, as the sentence says, the project opens as
// before the change, and the file is where the user moved it; where the user wrote into the very
// file that the change found and its record kept, scan 1 gets the mesh that the change wrote for it.
TEST_P(FilePutByTheUser, KeepsTheUsersFileAndRefusesTheProjectNamingItUntilItIsMoved) {
    const auto& row = GetParam();
    const TemporaryDirectory directory;
    OnDisk(row.disk, directory.Path().string(), [&] {
        const std::string root = directory / "Workspace";
        const std::string scansBefore = directory / "ScansBefore";
        ASSERT_NO_FATAL_FAILURE(row.kill(root, scansBefore));
        if (row.scan1GetsItsNewMesh) {
            WriteFileBytes(scansBefore + "/Scan-1/Scan-1.ply",
                           ReadFileBytes(Sorn::Workspace(root).ScanDirectory(1, 1) + "/Temp.ply"));
        }
        const std::string projectFile = ReadFileBytes(ProjectFile(root));
        std::string at;
        ASSERT_NO_FATAL_FAILURE(at = row.put(root, directory / "Elsewhere"));
        const std::string place = row.place(at);
        const std::string mine = ReadFileBytes(place);

        EXPECT_EQ(
            RunOnWorkspace(
                at, true,
                [&](Sorn::Workspace& workspace, const LogCapture&) {
                    const std::string refused = ThrownMessage([&] { OpenProject(1, workspace, 1000); });
                    EXPECT_NE(refused.find(place + " holds a file that the change neither found nor wrote"),
                              std::string::npos)
                        << refused;
                    EXPECT_NE(refused.find("Move that file out of " + workspace.ProjectDirectory(1)), std::string::npos)
                        << refused;
                    EXPECT_TRUE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1)));
                }),
            0);
        EXPECT_EQ(ReadFileBytes(place), mine);

        const std::string moved = directory / "Mine";
        fs::rename(place, moved);
        ExpectOpensWithTheScansOf(at, true, scansBefore);
        EXPECT_EQ(ReadFileBytes(moved), mine);
        EXPECT_EQ(ReadFileBytes(ProjectFile(at)), projectFile);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Places, FilePutByTheUser,
    ::testing::Values(UsersFile{"WrittenIntoTheScansFile", Scan2,
                                [](const std::string& root, const std::string&) {
                                    WriteFileBytes(Scan2(root), usersMesh);
                                    return root;
                                }},
                      UsersFile{"SavedAsANewFileInItsPlace", Scan2,
                                [](const std::string& root, const std::string&) {
                                    WriteFileBytes(Scan2(root) + "~", usersMesh);
                                    fs::rename(Scan2(root) + "~", Scan2(root));
                                    return root;
                                }},
                      UsersFile{"WrittenIntoACopyOfTheWorkspace", Scan2,
                                [](const std::string& root, const std::string& elsewhere) {
                                    EXPECT_EQ(RunCommand({"cp", "-a", root, elsewhere}).exitStatus, 0);
                                    WriteFileBytes(Scan2(elsewhere), usersMesh);
                                    return elsewhere;
                                }},
                      // Scan 2 was exchanged before the kill: the record knows its file by the
                      // digest of its pair alone, which the user's file does not bear.
                      UsersFile{"OfTheScansSizeWithItsTimeCutToTheSecond", Scan2,
                                [](const std::string& root, const std::string&) {
                                    SameSizeCutToTheSecond(Scan2(root));
                                    return root;
                                }},
                      // Written over by cp, in place, while the record's first entry keeps it.
                      UsersFile{"ProjectFileCopiedOverInPlace", ProjectFile,
                                [](const std::string& root, const std::string& elsewhere) {
                                    WriteFileBytes(elsewhere, R"({"index": 1, "name": "Mine"})");
                                    EXPECT_EQ(RunCommand({"cp", elsewhere, ProjectFile(root)}).exitStatus, 0);
                                    return root;
                                }},
                      // The very file that the cut wrote, of its size, written over in place: the
                      // record holds a second name of it, so only its time or its bytes tell.
                      UsersFile{"AScanTheCutWroteOfItsSizeWithItsTimeCutToTheSecond", Scan1,
                                [](const std::string& root, const std::string&) {
                                    SameSizeCutToTheSecond(Scan1(root));
                                    return root;
                                },
                                KillACutOfScans},
                      UsersFile{"AScanTheCutWroteOfItsSizeWithinItsSecondOnADiskOfWholeSeconds", Scan1,
                                [](const std::string& root, const std::string&) {
                                    WriteOverWithItsSizeAndTime(Scan1(root));
                                    return root;
                                },
                                KillACutOfScans, OwnFileSystem::Ext4WithoutBirthTimes},
                      // Of the size and the time, to the nanosecond, of the file in the place, as
                      // touch -r leaves them: only the bytes tell.
                      UsersFile{"OfTheScansSizeAndTime", Scan2,
                                [](const std::string& root, const std::string&) {
                                    WriteOverWithItsSizeAndTime(Scan2(root));
                                    return root;
                                }},
                      UsersFile{"OfTheScansSizeAndTimeAsANewFile", Scan2,
                                [](const std::string& root, const std::string&) {
                                    WriteOverWithItsSizeAndTime(Scan2(root), true);
                                    return root;
                                }},
                      UsersFile{"AScanTheCutWroteOfItsSizeAndTimeAsANewFile", Scan1,
                                [](const std::string& root, const std::string&) {
                                    WriteOverWithItsSizeAndTime(Scan1(root), true);
                                    return root;
                                },
                                KillACutOfScans},
                      UsersFile{"ProjectFileOfItsSizeAndTime", ProjectFile,
                                [](const std::string& root, const std::string&) {
                                    WriteOverWithItsSizeAndTime(ProjectFile(root));
                                    return root;
                                }},
                      // The scan's file that the cut found, written over in place before the cut
                      // exchanged it with the new mesh that it wrote and recorded: the record's
                      // second name of it holds the user's bytes now, and scan 1 gets the new mesh.
                      UsersFile{"AScanWrittenIntoBeforeTheCutExchangedIt", Scan1,
                                [](const std::string& root, const std::string&) {
                                    WriteFileBytes(Scan1(root), usersMesh);
                                    return root;
                                },
                                KillACutOfScansBeforeItsFirstExchange, std::nullopt, true},
                      UsersFile{"AScanOfItsSizeAndTimeBeforeTheCutExchangedIt", Scan1,
                                [](const std::string& root, const std::string&) {
                                    WriteOverWithItsSizeAndTime(Scan1(root));
                                    return root;
                                },
                                KillACutOfScansBeforeItsFirstExchange, std::nullopt, true}),
    [](const ::testing::TestParamInfo<UsersFile>& info) { return info.param.name; });

// A change left to put back, as a kill leaves it.
struct LeftChange {
    std::string name;
    std::function<void(const std::string& root, const std::string& scansBefore)> kill;
};

void PrintTo(const LeftChange& row, std::ostream* out) {
    *out << row.name;
}

class ReadOnlyProjects : public ::testing::TestWithParam<LeftChange> {};

// A kill left a change to put back, and the projects folder was then mounted read-only (a view of
// the same disk): the opening that would put the change back is refused naming the read-only file
// system, as a removal of the project there is, never a cross-device link, which the renames
// between the temporary area and the projects folder answer first; the record and the files stay.
TEST_P(ReadOnlyProjects, TheRefusalNamesTheReadOnlyFileSystem) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    ASSERT_NO_FATAL_FAILURE(GetParam().kill(root, directory / "ScansBefore"));
    const Sorn::Workspace paths(root);
    const auto found = Scans(paths);
    EXPECT_EQ(RunInChild([&] {
                  ASSERT_NO_FATAL_FAILURE(MountReadOnlyView(paths.ProjectsDirectory()));
                  Sorn::Workspace workspace(root);
                  const std::string refused = ThrownMessage([&] { OpenProject(1, workspace, 1000); });
                  EXPECT_NE(refused.find(std::strerror(EROFS)), std::string::npos) << refused;
                  EXPECT_EQ(refused.find(std::strerror(EXDEV)), std::string::npos) << refused;
                  EXPECT_TRUE(ChangeJournal::Left(workspace.TemporaryProjectDirectory(1)));
              }),
              0);
    EXPECT_EQ(Scans(paths), found) << StateDifference(Scans(paths), found);
}

INSTANTIATE_TEST_SUITE_P(Changes, ReadOnlyProjects,
                         ::testing::Values(LeftChange{"AnUndoOfASmoothing",
                                                      [](const std::string& root, const std::string& before) {
                                                          KillAnUndoOfASmoothing(root, before);
                                                      }},
                                           LeftChange{"ACutOfScans", KillACutOfScans}),
                         [](const ::testing::TestParamInfo<LeftChange>& info) { return info.param.name; });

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
                                                    "is a file, not a folder"}),
                         [](const ::testing::TestParamInfo<LostScan>& info) { return info.param.name; });

// A run of the engine under sudo was killed during an undo of a smoothing, and the record's
// folder is root's, which the user may not read. The user's engine serves: the start-up leaves
// the record and its project unrepaired, opening project 1 is refused with the record's folder
// and the cause named, and the user's own project opens and takes edits. Once the folder is the
// user's again, the next start puts the change back: project 1 is as before the undo, with scan
// 4's file that was away, and the user's project keeps the edit.
TEST(LeftRecordTest, ARecordThatTheUserCannotReadShutsItsProjectUntilItCanBeRead) {
    for (const bool exchangeUnsupported : {false, true}) {
        SCOPED_TRACE(exchangeUnsupported ? "exchanges through the spare" : "atomic exchanges");
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        const std::string smoothed = directory / "Smoothed";
        ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(root, smoothed, exchangeUnsupported));
        const Sorn::Workspace paths(root);
        const std::string record = paths.TemporaryProjectDirectory(1) + "/Change";
        const auto entries = std::distance(fs::directory_iterator(record), {});
        GiveToNobody(directory.Path().string());
        ASSERT_EQ(lchown(record.c_str(), 0, 0), 0) << std::strerror(errno);

        WorkspaceState mine;
        EXPECT_EQ(RunInChild([&] {
                      BecomeNobody();
                      FileFaults::SetExchangeUnsupported(exchangeUnsupported);
                      Sorn::Workspace workspace;
                      workspace.Create(root);
                      ASSERT_EQ(workspace.ListProjects().size(), 1u);
                      const std::string refused = ThrownMessage([&] { OpenProject(1, workspace, 1000); });
                      EXPECT_NE(refused.find(record), std::string::npos) << refused;
                      EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
                      OpenProject own("Mine", workspace, 1000);
                      Import()(workspace, own);
                      Smooth()(workspace, own);
                      std::cout.flush();
                      _exit(::testing::Test::HasFailure() ? 1 : 0);
                  }),
                  0);
        mine = ReadWorkspaceState(paths.ProjectDirectory(2), {});
        EXPECT_EQ(std::distance(fs::directory_iterator(record), {}), entries) << "the record was touched";

        GiveToNobody(record);
        EXPECT_EQ(RunInChild([&] {
                      BecomeNobody();
                      Sorn::Workspace workspace;
                      workspace.Create(root);
                      OpenProject open(1, workspace, 1000);
                      EXPECT_EQ(open.project.ListScans({0}, false).size(), 4u) << "a scan's group was dropped";
                  }),
                  0);
        const auto smoothedState = ReadWorkspaceState(smoothed, {});
        EXPECT_EQ(Scans(paths), smoothedState) << StateDifference(Scans(paths), smoothedState);
        EXPECT_EQ(ReadWorkspaceState(paths.ProjectDirectory(2), {}), mine);
    }
}

} // namespace
} // namespace Kor::Testing
