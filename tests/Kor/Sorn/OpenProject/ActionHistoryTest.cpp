/*
 * Tests the undo history of an open project: what an action stores of its task, when the files it
 * owns are deleted, and how the history is listed. Deletion hangs on the lifetime of the action,
 * so the tests destroy actions directly, push them past the limit or drop them from the redo list,
 * and then look at the disk. The listing test goes through the project's own steps instead.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "OpenProjectFixture.h"
#include "Support/LogCapture.h"

namespace fs = std::filesystem;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

class ActionHistoryTest : public Testing::OpenProjectFixture {
protected:
    // An action that owns one undo file of the temporary directory, as a smoothing makes.
    std::unique_ptr<OpenProject::Action> ActionWithFile(const std::string& name) {
        fs::create_directories(TemporaryDirectory());
        const auto path = TemporaryDirectory() + "/" + name;
        WriteFileBytes(path, "mesh");
        auto action = std::make_unique<OpenProject::Action>(MakeTask("Smooth", 1), std::nullopt);
        action->scans.emplace_back(1, path);
        // The folder is opened on the first call, after it has been created, and the one handle is
        // then shared by all actions of the test.
        if (!temporary) {
            int error = 0;
            temporary =
                std::make_shared<FileSystem::FolderHandle>(FileSystem::FolderHandle::Open(TemporaryDirectory(), error));
            EXPECT_EQ(error, 0);
        }
        action->folder = temporary;
        return action;
    }

    // The temporary directory held open, as the open project holds its change directory.
    std::shared_ptr<const FileSystem::FolderHandle> temporary;
};

TEST_F(ActionHistoryTest, TheRequestCopyKeepsIndexTypeAndInputOnly) {
    auto task = MakeTask("FlattenGroup", 5);
    // The index replaces the 7 that MakeTask gives, and State and Output are added to show that
    // the copy leaves them out.
    task["Index"] = 3;
    task["State"] = "Started";
    task["Output"] = json::array();
    OpenProject::Action action(task, std::nullopt);
    EXPECT_EQ(action.request.dump(), R"({"Index":3,"Input":5,"Type":"FlattenGroup"})");
    EXPECT_EQ(OpenProject::Action(MakeTask("Undo"), std::nullopt).request.dump(), R"({"Index":7,"Type":"Undo"})");
    // A task that is no object fails by its type, one without a Type by the missing key. A missing
    // Input is accepted, as the Undo task above shows.
    EXPECT_THROW(OpenProject::Action(WebSocket::Task(json::array()), std::nullopt), json::type_error);
    EXPECT_THROW(OpenProject::Action(WebSocket::Task(json{{"Index", 1}}), std::nullopt), json::out_of_range);
    EXPECT_EQ(OpenProject::Action::Create(task, open->project)->snapshot, open->project);
}

TEST_F(ActionHistoryTest, TheThousandAndFirstActionDropsTheOldestWithItsFiles) {
    OpenProject::Actions actions(1000);
    // The loop pushes 1001 actions, numbered 0 to 1000, into a history of 1000, so exactly number
    // 0 has to go.
    for (int i = 0; i <= 1000; ++i) {
        actions.Push(ActionWithFile("UndoScan-" + std::to_string(i) + ".ply"));
    }
    EXPECT_EQ(actions.UndoSize(), 1000u);
    EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/UndoScan-0.ply"));
    EXPECT_TRUE(fs::exists(TemporaryDirectory() + "/UndoScan-1.ply"));
    EXPECT_TRUE(fs::exists(TemporaryDirectory() + "/UndoScan-1000.ply"));
}

TEST_F(ActionHistoryTest, APushAfterAnUndoDeletesTheFilesOfTheRedoList) {
    open->actions.Push(ActionWithFile("UndoScan-0.ply"));
    // The undone action moves to the redo list and keeps its file until a new action is pushed.
    open->actions.Undo();
    AddScans({1});
    EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/UndoScan-0.ply"));
}

TEST_F(ActionHistoryTest, DestroyingDeletesOwnedFilesOnlyAndLogsFailures) {
    fs::create_directories(TemporaryDirectory());
    const auto bystander = TemporaryDirectory() + "/Other";
    WriteFileBytes(bystander, "x");
    {
        OpenProject::Action action(MakeTask("RemoveVertices"), std::nullopt);
        action.scans = {{1, ""}, {2, ""}};
    }
    EXPECT_TRUE(fs::exists(bystander));
    auto action = ActionWithFile("RemovedElements-0");
    // The path is handed from the scan entry to removedElementsFile, so this member too is shown
    // to own its file.
    action->removedElementsFile = action->scans[0].second;
    action->scans[0].second = "";
    action.reset();
    EXPECT_FALSE(fs::exists(TemporaryDirectory() + "/RemovedElements-0"));

    Testing::LogCapture log;
    fs::create_directories(TemporaryDirectory() + "/Locked/Inner");
    // Removing Inner needs write permission on Locked, so without it the deletion fails for an
    // ordinary user.
    fs::permissions(TemporaryDirectory() + "/Locked", fs::perms::owner_read | fs::perms::owner_exec);
    action = ActionWithFile("UndoScan-1.ply");
    action->removedElementsFile = TemporaryDirectory() + "/Locked";
    // The action is destroyed here, and a failed deletion must end in a log entry, not in an
    // exception.
    EXPECT_NO_THROW(action.reset());
    // A process with privileges deletes it all the same.
    std::error_code gone;
    // Write permission is given back so that the temporary directory can be cleaned up. The error
    // code absorbs the case where Locked is already gone.
    fs::permissions(TemporaryDirectory() + "/Locked", fs::perms::owner_all, gone);
    if (getuid() != 0) {
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Locked/Inner"));
    }
}

TEST_F(ActionHistoryTest, ListActionsListsNewestFirstUpToTheCount) {
    EXPECT_EQ(Run(&OpenProject::ListActions, "ListActions")["Output"], json::object());
    for (int group = 0; group < 3; ++group) {
        Run(&OpenProject::NewGroup, "NewGroup", json{{"baseName", "G" + std::to_string(group)}});
    }
    // G2 moves to the redo list, which leaves G1 and G0 to undo.
    Run(&OpenProject::Undo, "Undo");
    // Each listed action is the dumped text of its request, not a JSON object; for group 0 the
    // Input reads {"baseName":"G0"}.
    const auto text = [](int group) {
        return R"({"Index":7,"Input":{"baseName":"G)" + std::to_string(group) + R"("},"Type":"NewGroup"})";
    };
    struct Case {
        json input;
        json output;
    };
    // The count limits each list on its own: 1 gives G1 to undo and G2 to redo. A null input
    // stands for a task without Input, which lists everything, while zero or a negative count
    // gives an empty object.
    const std::vector<Case> cases{
        {nullptr, {{"undo", {text(1), text(0)}}, {"redo", {text(2)}}}},
        {1, {{"undo", {text(1)}}, {"redo", {text(2)}}}},
        {0, json::object()},
        {-4, json::object()},
    };
    for (const auto& c : cases) {
        auto task = c.input.is_null() ? MakeTask("ListActions") : MakeTask("ListActions", c.input);
        RunStep(*open, &OpenProject::ListActions, task);
        EXPECT_EQ(task["Output"], c.output) << c.input;
    }
    EXPECT_THROW(Run(&OpenProject::ListActions, "ListActions", "two"), json::type_error);
}

} // namespace
} // namespace Kor::Sorn
