/*
 * Steps a short history back and forth through the Undo and Redo tasks and checks the answers, the
 * two lists and the saved project. Each undo moves records from the undo list to the redo list,
 * newest first, and a redo takes them back from the front. The tests also cover counts that are
 * zero, negative, too large or of the wrong type, and an undo that fails halfway.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "OpenProjectFixture.h"
#include "Support/LogCapture.h"

namespace fs = std::filesystem;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

class UndoRedoTest : public Testing::OpenProjectFixture {
protected:
    // Two recorded renames of group 1, from "Scan-1" to "A" to "B".
    UndoRedoTest() {
        // Adding the scan is recorded too, so the undo list starts with three records: the scan,
        // the rename to "A" and the rename to "B".
        AddScans({1});
        Run(&OpenProject::SetGroup, "SetGroup", json{{"index", 1}, {"name", "A"}});
        Run(&OpenProject::SetGroup, "SetGroup", json{{"index", 1}, {"name", "B"}});
    }
    // Reads the project back from disk, so that a step which changed memory without saving would
    // be noticed.
    std::string GroupName() const { return workspace.OpenProject(index).FindGroup(1).name; }
};

TEST_F(UndoRedoTest, NothingToStepAnswersAnEmptyArrayAndTouchesNothing) {
    fs::create_directories(workspace.ProjectMergeDirectory(index));
    const auto modified = fs::last_write_time(workspace.ProjectFilename(index));
    // A count of zero or less is no error: it steps nothing and gives an empty array.
    for (const json& input : {json(0), json(-3)}) {
        EXPECT_EQ(Run(&OpenProject::Undo, "Undo", input)["Output"], json::array());
    }
    EXPECT_EQ(Run(&OpenProject::Redo, "Redo")["Output"], json::array());
    EXPECT_EQ(fs::last_write_time(workspace.ProjectFilename(index)), modified);
    EXPECT_TRUE(fs::exists(workspace.ProjectMergeDirectory(index)));
    EXPECT_THROW(Run(&OpenProject::Undo, "Undo", "one"), json::type_error);
    try {
        // 4294967297 is 2^32 + 1, which cut down to 32 bits would pass for a count of 1. It has to
        // be refused, not wrapped.
        Run(&OpenProject::Redo, "Redo", 4294967297LL);
        ADD_FAILURE() << "a count beyond 32 bits was taken";
    } catch (const json::out_of_range& error) {
        EXPECT_STREQ(error.what(),
                     "[json.exception.out_of_range.406] count 4294967297 is outside the range of a 32-bit signed integer");
    }
    EXPECT_EQ(open->actions.UndoSize(), 3u);
}

TEST_F(UndoRedoTest, UndoStepsNewestFirstAndAnswersEachProject) {
    Testing::LogCapture log;
    auto task = Run(&OpenProject::Undo, "Undo", 2);
    const auto& output = task["Output"];
    ASSERT_EQ(output.size(), 2u);
    // Each entry pairs the undone task with the project as it stood after that step: undoing "B"
    // gives "A", then undoing "A" gives "Scan-1".
    EXPECT_EQ(output[0]["task"], R"({"Index":7,"Input":{"index":1,"name":"B"},"Type":"SetGroup"})");
    EXPECT_EQ(output[0]["project"]["groups"]["groups"][0]["name"], "A");
    EXPECT_EQ(output[1]["project"]["groups"]["groups"][0]["name"], "Scan-1");
    EXPECT_FALSE(output[0].contains("scans"));
    EXPECT_EQ(GroupName(), "Scan-1");
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, R"(Undo: {"Index":7,"Input":{"index":1,"name":"B"},"Type":"SetGroup"})"));
    // The redo list holds both, the older at its front.
    EXPECT_EQ(open->actions.RedoItem(0)->request["Input"]["name"], "A");
    // Without a count, one step is taken, from the front of the redo list: the rename to "A", not
    // the one to "B".
    task = Run(&OpenProject::Redo, "Redo");
    EXPECT_EQ(task["Output"][0]["project"]["groups"]["groups"][0]["name"], "A");
    EXPECT_EQ(GroupName(), "A");
}

TEST_F(UndoRedoTest, ACountBeyondTheListStopsAtItsEnd) {
    // Five steps are asked for and three exist. The third undoes the adding of the scan, which
    // leaves no groups.
    EXPECT_EQ(Run(&OpenProject::Undo, "Undo", 5)["Output"].size(), 3u);
    EXPECT_TRUE(open->project.groups.groups.empty());
    // The largest count that fits 32 bits is still accepted, and also stops after three steps.
    EXPECT_EQ(Run(&OpenProject::Redo, "Redo", 2147483647)["Output"].size(), 3u);
    EXPECT_EQ(GroupName(), "B");
}

TEST_F(UndoRedoTest, ANewEditAfterAnUndoMakesTheRedoListUnreachable) {
    Run(&OpenProject::Undo, "Undo");
    Run(&OpenProject::NewGroup, "NewGroup");
    EXPECT_EQ(Run(&OpenProject::Redo, "Redo")["Output"], json::array());
    EXPECT_EQ(GroupName(), "A");
}

TEST_F(UndoRedoTest, UndoneScanGroupsComeBackWithTheirUntouchedFiles) {
    const auto mesh = ReadFileBytes(workspace.ScanFilename(index, 1));
    // json{1} builds the array [1], a list with one group index, not the number 1.
    Run(&OpenProject::RemoveGroups, "RemoveGroups", json{1});
    Run(&OpenProject::Undo, "Undo");
    EXPECT_EQ(open->project.FindScan(1).name, "B");
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 1)), mesh);
}

// An undo whose file exchange fails leaves the project, the files and the lists as they were.
TEST_F(UndoRedoTest, AFailedFileExchangeStepsNothing) {
    fs::create_directories(TemporaryDirectory());
    const auto copy = TemporaryDirectory() + "/UndoScan-0.ply";
    WriteFileBytes(copy, "other");
    auto action = OpenProject::Action::Create(MakeTask("Smooth"), open->project);
    // The exchange for scan 1 can be done, the one for scan 2 cannot, as its copy is missing. If
    // scan 1 was exchanged first, it has to be put back, which the two byte checks below confirm.
    action->scans = {{1, copy}, {2, TemporaryDirectory() + "/missing.ply"}};
    open->project.SetGroupName(1, "C");
    open->actions.Push(std::move(action));
    const auto project = open->project;
    EXPECT_THROW(Run(&OpenProject::Undo, "Undo"), Exception);
    EXPECT_EQ(open->project, project);
    // The three records of the constructor and the one pushed here: the failed action stays on the
    // list.
    EXPECT_EQ(open->actions.UndoSize(), 4u);
    EXPECT_EQ(ReadFileBytes(copy), "other");
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(index, 1)), "ply");
}

} // namespace
} // namespace Kor::Sorn
