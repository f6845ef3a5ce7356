/*
 * Drives one OpenProject through creating, opening, closing, renaming and adding scans, and checks
 * each step in three places: the project in memory, the undo and redo lists, and the files on
 * disk. A read through workspace.OpenProject(index) shows what was saved, whereas open->project
 * shows what is held. Several tests first put an obstacle in the way, such as an immutable file, a
 * link, a directory or a full disk, and then check that the failure is contained and what it
 * leaves behind.
 */
#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>

#include <linux/fs.h>

#include <gtest/gtest.h>

#include "ImportFixtures.h"
#include "Kor/Core/Rotation.h"
#include "OpenProjectFixture.h"
#include "Support/FileFaults.h"
#include "Support/FileObstacles.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::ArmedFileFaults;
using Kor::Testing::ClearedFileFlags;
using Kor::Testing::FileFaults;
using Kor::Testing::LogCapture;
using Kor::Testing::SetFileFlag;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

class OpenProjectLifecycleTest : public Testing::OpenProjectFixture {};

TEST_F(OpenProjectLifecycleTest, NewCreatesAStoredProjectWithAnEmptyHistory) {
    EXPECT_EQ(open->project.index, 1);
    EXPECT_EQ(open->project.name, "Test");
    EXPECT_TRUE(fs::exists(workspace.ScansDirectory(1)));
    AddScans({1});
    // The scan added above left a record in the first project's history, so the zero below shows
    // that the history does not pass to the new project.
    open->New("Second");
    EXPECT_EQ(open->project.index, 2);
    EXPECT_EQ(open->actions.UndoSize(), 0u);
    EXPECT_EQ(ThrownMessage([&] { open->New(""); }), "Cannot create a new project without a name.");
}

TEST_F(OpenProjectLifecycleTest, OpeningTheOpenProjectKeepsItsHistory) {
    AddScans({1});
    // The directory is a witness: opening a project after another one deletes it, so its survival
    // shows that opening the project already open neither closes nor reloads it.
    fs::create_directories(TemporaryDirectory());
    open->Open(index);
    EXPECT_EQ(open->actions.UndoSize(), 1u);
    EXPECT_TRUE(fs::exists(TemporaryDirectory()));
}

TEST_F(OpenProjectLifecycleTest, CloseRepairsSavesAndDeletesTheTemporaryDirectory) {
    AddScans({1, 2});
    fs::create_directories(workspace.ScanDirectory(index, 9));  // an orphan
    // Of the two groups, the one of scan 2 no longer has a file behind it. The repair drops that
    // group, so the project read back at the end has one group instead of two.
    fs::remove(workspace.ScanFilename(index, 2));               // a scan that lost its mesh
    fs::create_directories(TemporaryDirectory());
    WriteFileBytes(TemporaryDirectory() + "/UndoScan-0.ply", "x");
    // Values other than zero make the reset visible: the counters add up to 7 before the close and
    // to 0 after it.
    open->removedElementsCounter = 3;
    open->undoScanCounter = 4;
    open->Close();
    EXPECT_EQ(open->actions.UndoSize(), 0u);
    EXPECT_EQ(open->removedElementsCounter + open->undoScanCounter, 0);
    EXPECT_FALSE(fs::exists(TemporaryDirectory()));
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 9)));
    EXPECT_EQ(workspace.OpenProject(index).groups.groups.size(), 1u);
}

TEST_F(OpenProjectLifecycleTest, OpenLoadsRepairsAndEmptiesTheTemporaryDirectory) {
    AddScans({1});
    // Loaded while project 1 is still as saved, this second object gives the expected value for
    // the comparison after the reopening.
    OpenProject other(index, workspace, 1000);  // the same project, as a reopening would see it
    // Moving to another project first makes Open(1) a real load. With project 1 still open, the
    // call would keep the history and the temporary directory.
    open->New("Other");
    fs::create_directories(workspace.TemporaryProjectDirectory(1) + "/Merge");
    open->Open(1);
    EXPECT_EQ(open->project, other.project);
    EXPECT_FALSE(fs::exists(workspace.TemporaryProjectDirectory(1)));
    EXPECT_EQ(open->actions.UndoSize(), 0u);
    EXPECT_NE(ThrownMessage([&] { open->Open(42); }).find("Project-42.json"), std::string::npos);
}

// What the project's temporary directory holds and cannot be deleted stays, logged, for the next
// start; the rest goes, and closing and opening the project go on.
TEST_F(OpenProjectLifecycleTest, AnUndeletableTemporaryFileStopsNeitherClosingNorOpening) {
    AddScans({1});
    // Declared before the flag is set, so that its destructor runs on each way out, a failed
    // ASSERT included. An immutable file cannot be deleted until the flag is cleared, and would
    // outlast the test.
    const ClearedFileFlags cleared(root.Path().string());
    fs::create_directories(TemporaryDirectory());
    const std::string stuck = TemporaryDirectory() + "/UndoScan-7.ply";
    const std::string other = TemporaryDirectory() + "/UndoScan-8.ply";
    WriteFileBytes(stuck, "x");
    // An immutable file refuses deletion with EPERM even to root, whom permission bits would not
    // stop; hence the "Operation not permitted" in the warning. Setting the flag itself takes
    // privilege and a file system that supports it.
    ASSERT_TRUE(SetFileFlag(stuck, FS_IMMUTABLE_FL, true));
    const std::string warning = "Cannot delete \"" + stuck + "\": Operation not permitted.";
    // The order matters: the first step leaves the project, so that the second really opens it
    // again. Opening it while it was still open would not touch its temporary directory.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"closing it for another project", [&] { open->New("Other"); }},
        {"opening it again", [&] { open->Open(index); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        // Written anew in each round, because the step before deleted it. Its removal shows that
        // the deletion goes on past the file that is stuck.
        WriteFileBytes(other, "y");
        // A capture for each round ties the warning to the step just run, not to the one before.
        const LogCapture log;
        EXPECT_EQ(ThrownMessage(step), "no exception");
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, warning));
        EXPECT_TRUE(fs::exists(stuck));
        EXPECT_FALSE(fs::exists(other));
    }
    EXPECT_EQ(open->project.index, index);
    EXPECT_EQ(open->project.ListScans({0}, false).size(), 1u);
}

// A link left in a removed project's temporary place goes with the project, the link alone: the
// next project that takes the number imports into a temporary directory of its own and opens
// again, and the folder that the link led to keeps everything it held.
TEST_F(OpenProjectLifecycleTest, TheNextProjectOfARemovedNumberImportsPastALinkLeftInItsTemporaryPlace) {
    const Testing::TemporaryDirectory outside;
    WriteFileBytes(outside / "UndoScan-0.ply", "theirs");
    fs::create_directories(outside / "Import");
    // The old project has to be gone before its temporary directory is replaced. The path is then
    // cleared and its parent created, since a link can be made neither over an existing entry nor
    // in a missing directory.
    open.reset();
    fs::remove_all(TemporaryDirectory());
    fs::create_directories(workspace.TemporaryDirectory());
    fs::create_directory_symlink(outside.Path(), TemporaryDirectory());
    EXPECT_EQ(ThrownMessage([&] { workspace.RemoveProjects({index}); }), "no exception");
    // symlink_status looks at the link itself. A plain fs::exists would follow it and tell of the
    // folder behind it instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(TemporaryDirectory())));

    open = std::make_unique<OpenProject>("Next", workspace, 1000);
    ASSERT_EQ(open->project.index, index);
    Testing::WriteObj(root / "cube.obj", {Testing::Cube(2, {0, 0, 0})});
    auto task = MakeTask("Import", json{{"name", "Cube"}});
    WebSocket::Buffer buffer;
    buffer.data = Testing::ReadFileBytes(root / "cube.obj");
    EXPECT_EQ(ThrownMessage([&] { open->Import(task, buffer, {}); }), "no exception");
    EXPECT_EQ(ThrownMessage([&] { open->Open(index); }), "no exception");
    EXPECT_EQ(open->project.ListScans({0}, false).size(), 1u);
    // The folder holds the names that an import and an undo might use, so a write through the link
    // would show as an extra entry, as something inside Import, or as changed bytes in
    // UndoScan-0.ply.
    EXPECT_EQ(Testing::ListTree(outside.Path().string()), (std::vector<std::string>{"Import", "UndoScan-0.ply"}));
    EXPECT_EQ(Testing::ReadFileBytes(outside / "UndoScan-0.ply"), "theirs");
}

TEST_F(OpenProjectLifecycleTest, AnUnloadedProjectClosesWithoutTouchingTheDisk) {
    // Index 0 stands for no project loaded, so the close has nothing to save and no temporary
    // directory to make or delete.
    OpenProject empty(0, workspace, 10);
    EXPECT_EQ(empty.project.index, 0);
    const auto before = ProjectFileBytes();
    empty.Close();
    EXPECT_FALSE(fs::exists(workspace.TemporaryProjectDirectory(0)));
    EXPECT_EQ(ProjectFileBytes(), before);
}

TEST_F(OpenProjectLifecycleTest, TheDestructorNeverThrows) {
    AddScans({1});
    fs::remove_all(workspace.ProjectDirectory(index));
    // A directory at this path makes a save fail whoever runs the test. An exception leaving a
    // destructor that is noexcept, as destructors are by default, would end the whole test program
    // instead of being caught here.
    fs::create_directories(workspace.ProjectFilename(index));  // a directory where the file belongs
    EXPECT_NO_THROW(open.reset());
}

TEST_F(OpenProjectLifecycleTest, SetRenamesWithoutRecording) {
    AddScans({1, 2});
    // Leaves one record on each list. A rename that was recorded would show twice: as a second
    // undo record and as an emptied redo list.
    Run(&OpenProject::Undo, "Undo");
    auto task = Run(&OpenProject::Set, "SetProject", json{{"name", "Renamed"}});
    EXPECT_EQ(task["Output"]["name"], "Renamed");
    EXPECT_EQ(workspace.OpenProject(index).name, "Renamed");
    EXPECT_EQ(open->actions.UndoSize(), 1u);
    EXPECT_EQ(open->actions.RedoSize(), 1u);

    const auto before = ProjectFileBytes();
    // The write time is compared besides the bytes, because saving the same content again would
    // leave the bytes equal. An empty object changes nothing and must not cause a save.
    const auto modified = fs::last_write_time(workspace.ProjectFilename(index));
    task = Run(&OpenProject::Set, "SetProject", json::object());
    EXPECT_EQ(task["Output"], json(open->project.Descriptor()));
    EXPECT_EQ(fs::last_write_time(workspace.ProjectFilename(index)), modified);
    EXPECT_EQ(ProjectFileBytes(), before);
    // An input that is absent is refused, unlike the empty object above, which is answered with
    // the project's descriptor.
    EXPECT_THROW(Run(&OpenProject::Set, "SetProject"), json::out_of_range);
}

TEST_F(OpenProjectLifecycleTest, NewScanPlacesScansAndNamesTurntableGroups) {
    auto task = MakeTask("NewScan");
    // One scan alone goes straight under the parent group 0, without a turntable group. Its empty
    // name becomes "Scan-4", after its index.
    ScanDescriptor single{4, "", cv::Matx33d::eye(), {1, 2, 3}};
    open->NewScan(task, {single}, 0);
    const auto& group = open->project.FindScan(4);
    EXPECT_EQ(group.name, "Scan-4");
    EXPECT_EQ(group.translation, cv::Vec3d(1, 2, 3));
    EXPECT_EQ(group.color.size(), 4u);
    EXPECT_EQ(open->project.FindParentGroup(group.index).first->index, 0);

    // The next name takes its number from the names in use: 3 + 1 gives 4, where counting the one
    // existing group would give 2. The group is added to the project directly, so it makes no undo
    // record.
    open->project.NewGroup(0, "Turntable Group 3", true, false, {});
    const cv::Vec3d rotation(0.1, -0.2, 0.3);
    open->NewScan(task, {{5, "Front", RotationMatrix(rotation), {}}, {6, "", cv::Matx33d::eye(), {}}}, 0);
    const auto& turntable = *open->project.FindParentGroup(open->project.FindScan(5).index).first;
    EXPECT_EQ(turntable.name, "Turntable Group 4");
    EXPECT_TRUE(turntable.color.empty());
    EXPECT_EQ(turntable.groups.size(), 2u);
    EXPECT_EQ(open->project.FindScan(5).name, "Front");
    // The rotation goes in as a matrix and is kept as a vector, so the way there and back is
    // compared within a rounding tolerance.
    EXPECT_LT(cv::norm(open->project.FindScan(5).rotation - rotation), 1e-12);
    // One record for each NewScan call, however many groups it adds: the second call brought two
    // scans and their turntable group.
    EXPECT_EQ(open->actions.UndoSize(), 2u);
    EXPECT_EQ(task["Output"], json(open->project.groups.Descriptor()));
    EXPECT_EQ(workspace.OpenProject(index), open->project);
}

TEST_F(OpenProjectLifecycleTest, NewScanWithoutScansOrWithABadParentRecordsNothing) {
    auto task = MakeTask("NewScan");
    open->NewScan(task, {}, 0);
    EXPECT_EQ(task["Output"], json(open->project.groups.Descriptor()));
    const auto before = open->project;
    EXPECT_EQ(ThrownMessage([&] { open->NewScan(task, {{1, "", cv::Matx33d::eye(), {}}}, 9); }),
              "Cannot find group with index 9.");
    // The second scan clashes after the turntable group was added: the project is put back.
    AddScans({2});
    const auto withScan = open->project;
    EXPECT_THROW(open->NewScan(task, {{3, "", cv::Matx33d::eye(), {}}, {2, "", cv::Matx33d::eye(), {}}}, 0),
                 Exception);
    EXPECT_EQ(open->project, withScan);
    // The one record is that of AddScans; neither the empty list, the bad parent nor the clash
    // added another.
    EXPECT_EQ(open->actions.UndoSize(), 1u);
    EXPECT_EQ(workspace.OpenProject(index), withScan);
}

// The scans were processed into the project for the scan task alone: when they cannot be
// recorded, the task leaves neither their groups nor their directories, and no scan it did not
// bring is touched.
TEST_F(OpenProjectLifecycleTest, NewScanThatCannotBeSavedLeavesNoScanDirectory) {
    AddScans({1});
    // Scans 2 and 3 have files but no group yet, the state in which a scan task hands them to
    // NewScan.
    AddScanFiles(2);
    AddScanFiles(3);
    const auto project = open->project;
    const auto before = ProjectFileBytes();
    auto task = MakeTask("NewScan");
    std::string error;
    {
        // The inner scope ends the fault before the checks, so that they and the second NewScan
        // run with a working disk.
        ArmedFileFaults full(FileFaults::Calls::Writes, ENOSPC, 0, true);
        error = ThrownMessage([&] {
            open->NewScan(task, {{2, "", cv::Matx33d::eye(), {}}, {3, "", cv::Matx33d::eye(), {}}}, 0);
        });
    }
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(open->project, project);
    EXPECT_EQ(open->actions.UndoSize(), 1u);
    EXPECT_EQ(ProjectFileBytes(), before);
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 2)));
    EXPECT_FALSE(fs::exists(workspace.ScanDirectory(index, 3)));

    // Scan 1 is held by a group already: the refused descriptor does not take its directory.
    EXPECT_THROW(open->NewScan(task, {{1, "", cv::Matx33d::eye(), {}}}, 0), Exception);
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(index, 1)));
}

} // namespace
} // namespace Kor::Sorn
