/*
 * Runs the client's project and group methods against an engine and checks what they do to the
 * mirror, the client's own copy of the open project. Calls that create, open or edit replace the
 * mirror or part of it, closing resets it, and listing, undo and redo leave it alone. A failed
 * OpenProject keeps the mirror, whereas RemoveProjects drops it when the open project is among the
 * indices, even if the server refuses. Each test builds its state step by step, so the order of
 * its calls matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

class ClientProjectsTest : public EngineClientTest {
protected:
    // The groups directly below the root, by name.
    static std::vector<std::string> Names(const Sorn::Project::Group& parent) {
        std::vector<std::string> names;
        for (const auto& group : parent.groups) {
            names.push_back(group.name);
        }
        return names;
    }
};

TEST_F(ClientProjectsTest, ProjectMethodsReplaceTheMirrorAndAFailureLeavesIt) {
    const auto& created = client.NewProject("Bust");
    // Comparing addresses shows that the method returns the mirror itself and not a copy.
    EXPECT_EQ(&created, &client.Mirror());
    EXPECT_EQ(created.name, "Bust");
    // The index is copied, because created refers to the mirror and CloseProject resets that
    // before the index is used again.
    const auto index = created.index;
    EXPECT_GE(index, 1);

    client.NewGroup(0, "Left");
    Sorn::Settings::Project rename;
    rename.name = "Statue";
    EXPECT_EQ(client.SetProject(rename).name, "Statue");
    // The settings carry only a name, so the group added before must survive the renaming.
    EXPECT_EQ(client.Mirror().groups.groups.size(), 1U);

    // This is a copy; a reference would compare the mirror with itself.
    const auto before = client.Mirror();
    EXPECT_THROW(client.OpenProject(index + 40), Kor::Exception);
    EXPECT_EQ(client.Mirror(), before);

    client.CloseProject();
    EXPECT_EQ(client.Mirror(), Sorn::Project());
    const auto& opened = client.OpenProject(index);
    EXPECT_EQ(opened.name, "Statue");
    // The server appends a number to the base name, so "Left" comes back as "Left1". Finding it
    // here shows that the group was stored with the project and not just kept in the mirror.
    EXPECT_EQ(Names(opened.groups), std::vector<std::string>{"Left1"});

    const auto briefs = client.ListProjects();
    ASSERT_EQ(briefs.size(), 1U);
    EXPECT_EQ(briefs.front().index, index);
    EXPECT_EQ(briefs.front().name, "Statue");
}

TEST_F(ClientProjectsTest, RemoveProjectsForgetsTheOpenProjectBeforeAskingEvenWhenRefused) {
    const auto first = client.NewProject("First").index;
    const auto second = client.NewProject("Second").index;
    // A second connection to the same engine is needed to hold a project open against the first
    // one.
    TestClient other;
    other.Connect("127.0.0.1", engine.Port());
    other.OpenProject(first);
    client.OpenProject(second);

    // Another connection holds the first project open: the server refuses and removes nothing.
    const auto refusal = ThrownMessage([&] { client.RemoveProjects({first, second}); });
    EXPECT_NE(refusal.find("projectOpenByAnotherUser"), std::string::npos) << refusal;
    // The second project is open here and was among the indices, so the mirror is empty although
    // nothing was removed.
    EXPECT_EQ(client.Mirror(), Sorn::Project());
    EXPECT_EQ(client.ListProjects().size(), 2U);

    client.OpenProject(second);
    // The index names no project and is not the open one, so the call succeeds, removes nothing
    // and leaves the mirror.
    const auto left = client.RemoveProjects({first + 100});
    EXPECT_EQ(client.Mirror().index, second);
    EXPECT_EQ(left.size(), 2U);

    other.CloseProject();
    const auto remaining = client.RemoveProjects({second});
    EXPECT_EQ(client.Mirror(), Sorn::Project());
    ASSERT_EQ(remaining.size(), 1U);
    EXPECT_EQ(remaining.front().index, first);
}

TEST_F(ClientProjectsTest, ClearProjectsAndClearGroupsAlsoSendEmptyLists) {
    // There is no project yet, so the list of indices to remove is empty and the call must still
    // succeed.
    EXPECT_TRUE(client.ClearProjects().empty());

    client.NewProject("Empty");
    EXPECT_TRUE(client.ClearGroups().groups.empty());

    // A new group goes to the end of its parent's children, so back() is the one just added.
    const auto left = client.NewGroup(0, "Left").groups.back().index;
    client.NewGroup(left, "Inner");
    client.NewGroup(0, "Right");
    EXPECT_TRUE(client.ClearGroups().groups.empty());
    // This asks the server again, so the groups must be gone there and not only in the tree that
    // ClearGroups returned.
    EXPECT_TRUE(client.ListGroups().groups.empty());

    client.NewProject("Other");
    EXPECT_TRUE(client.ClearProjects().empty());
    EXPECT_EQ(client.Mirror(), Sorn::Project());
}

TEST_F(ClientProjectsTest, GroupMethodsEditTheTreeOfTheMirror) {
    client.NewProject("Tree");
    const auto& root = client.NewGroup(0, "Left");
    EXPECT_EQ(&root, &client.Mirror().groups);
    // Only the number is kept, because root refers to the mirror and its tree changes with the
    // calls below.
    const auto left = root.groups.back().index;
    // The name and the parent reach the server: a bare array would add "Group 1" under the root.
    const auto inner = client.NewGroup(left, "Inner").groups.front().groups.back();
    EXPECT_EQ(inner.name, "Inner1");
    const auto right = client.NewGroup(0, "Right").groups.back().index;
    EXPECT_EQ(Names(client.Mirror().groups), (std::vector<std::string>{"Left1", "Right1"}));

    // The moved group goes to the end of its new parent's children.
    const auto& moved = client.MoveGroup(right, left);
    EXPECT_EQ(Names(moved), std::vector<std::string>{"Left1"});
    EXPECT_EQ(Names(moved.groups.front()), (std::vector<std::string>{"Inner1", "Right1"}));

    // SetGroup takes the name as given, so the group becomes "Front" and not "Front1" as a base
    // name would.
    Sorn::Settings::Group edit;
    edit.index = left;
    edit.name = "Front";
    edit.visible = false;
    const auto projectName = client.Mirror().name;
    const auto& edited = client.SetGroup(edit);
    EXPECT_EQ(edited.groups.front().name, "Front");
    EXPECT_FALSE(edited.groups.front().visible);
    // A group and its project both have a name; editing the one must not overwrite the other.
    EXPECT_EQ(client.Mirror().name, projectName);

    // Both children of the edited group are removed, so it stays in the tree with no groups below
    // it.
    EXPECT_TRUE(client.RemoveGroups({inner.index, right}).groups.front().groups.empty());
    EXPECT_TRUE(client.ListScans().empty());
}

TEST_F(ClientProjectsTest, ListingGroupsAndScansLeavesTheMirrorAlone) {
    client.NewProject("Listed");
    // The copy is taken before the hidden group is added and is compared after both lists were
    // read.
    const auto mirror = client.Mirror();
    // A group added behind the client's back shows in the lists, not in the mirror.
    client.Call("NewGroup", {{"baseName", "Hidden"}});

    EXPECT_EQ(Names(client.ListGroups()), std::vector<std::string>{"Hidden1"});
    EXPECT_TRUE(client.ListScans().empty());
    EXPECT_EQ(client.Mirror(), mirror);
}

TEST_F(ClientProjectsTest, ActionListsArePrintedAsTheServerReportsThem) {
    client.NewProject("History");
    client.NewGroup(0, "Left");

    // The capture starts after the setup, so the text begins with the first list's header.
    StreamCapture output(std::cout);
    client.ListProjectActions();
    const std::string listHeader = "List project actions:\n";
    auto text = output.Text();
    ASSERT_EQ(text.rfind(listHeader, 0), 0U) << text;
    const auto lists = nlohmann::json::parse(text.substr(listHeader.size()));
    EXPECT_EQ(text.substr(listHeader.size()), lists.dump(4) + "\n");
    ASSERT_EQ(lists.at("undo").size(), 1U);
    // An undo entry is a string that itself holds JSON, so it needs a second parse to reach the
    // request.
    const auto request = nlohmann::json::parse(lists.at("undo").at(0).get<std::string>());
    EXPECT_EQ(request.at("Input"), (nlohmann::json{{"baseName", "Left"}, {"parentIndex", 0}}));

    client.UndoProjectActions();
    client.RedoProjectActions();
    // The capture keeps growing, so the length of the earlier text is cut off the front; text
    // still has its old value when substr is called.
    text = output.Text().substr(text.size());
    const std::string undoHeader = "Undo Project:\n";
    ASSERT_EQ(text.rfind(undoHeader, 0), 0U) << text;
    const auto redoAt = text.find("Redo Project:\n");
    ASSERT_NE(redoAt, std::string::npos) << text;
    const auto undone = nlohmann::json::parse(text.substr(undoHeader.size(), redoAt - undoHeader.size()));
    EXPECT_EQ(text.substr(undoHeader.size(), redoAt - undoHeader.size()), undone.dump(4) + "\n");
    EXPECT_EQ(undone.at("task"), lists.at("undo").at(0));
    // 14 is the length of "Redo Project:\n", 13 characters and the line break.
    const auto redone = nlohmann::json::parse(text.substr(redoAt + 14));
    EXPECT_EQ(redone.at("task"), lists.at("undo").at(0));
    // Undo and redo are printed only: the mirror still holds the group.
    EXPECT_EQ(client.Mirror().groups.groups.size(), 1U);
}

TEST_F(ClientProjectsTest, ListProjectActionsReadsAReplyThatDidNotComplete) {
    // Without an open project the server fails the task; the reply is read all the same and
    // has no "Output".
    EXPECT_THROW(client.ListProjectActions(), nlohmann::json::out_of_range);
    // Undo, in contrast, reports the failed task with the client's own exception type.
    EXPECT_THROW(client.UndoProjectActions(), Kor::Exception);
}

} // namespace
} // namespace Kor::Testing
