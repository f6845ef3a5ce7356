/*
 * Runs group edits on an open project as the server would, and checks the tree in memory, the
 * stored project file, the undo history and the log together. A test describes an edit as a step,
 * a task type and a JSON input, and the fixture turns these into a task and runs it. Every test
 * starts with four scans, each added by its own action, so the expected undo sizes count from 4.
 * An edit that takes effect adds one action, while one that fails or applies nothing leaves both
 * history and file as they were.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "OpenProjectFixture.h"
#include "Support/LogCapture.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Handler = Testing::ServedStep;

// One request as data, so that tables can mix steps with different input types. A null input
// stands for a task that carries no input at all. Braces become JSON by their shape: {1, 5} is an
// array, {{"index", 5}} an object.
struct Edit {
    Handler handler;
    std::string type;
    json input;
};

class OpenProjectGroupEditsTest : public Testing::OpenProjectFixture {
protected:
    // Scans 1 to 4 under the root, groups 1 to 4.
    OpenProjectGroupEditsTest() { AddScans({1, 2, 3, 4}); }

    // A null input picks the overload that leaves "Input" out of the task, rather than storing a
    // JSON null under that key.
    WebSocket::Task Apply(const Edit& edit) {
        return edit.input.is_null() ? Run(edit.handler, edit.type) : Run(edit.handler, edit.type, edit.input);
    }
};

TEST_F(OpenProjectGroupEditsTest, TwentyEditsUndoneAndRedoneGiveBackTheProjectFileByteForByte) {
    // The edits build on one another, so their order and indices matter. The trailing comments
    // give the index a new group receives. Flattening group 5 does away with groups 6 and 7 below
    // it, so the next new group is 6 again, and the move and split that follow rely on that.
    const std::vector<Edit> edits{
        {&OpenProject::NewGroup, "NewGroup", nullptr},                                        // 5
        {&OpenProject::NewGroup, "NewGroup", {{"baseName", "Left "}, {"parentIndex", 5}}},    // 6
        {&OpenProject::MoveGroup, "MoveGroup", {1, 5}},
        {&OpenProject::MoveGroup, "MoveGroup", {2, 6, 0}},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 5}, {"name", "Front"}, {"visible", false}}},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 5}, {"color", {0.5, 0.25, 1, 1}}}},
        {&OpenProject::TransformGroup, "TransformGroup", {{"index", 6}, {"rotation", {0.1, 0.2, 0.3}}}},
        {&OpenProject::TransformGroup, "TransformGroup", {{"index", 5}, {"translation", {10, -5, 2.5}}}},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 2}, {"translation", {1, 2, 3}}, {"collapsed", true}}},
        {&OpenProject::MoveGroup, "MoveGroup", {3, 6, 1}},
        {&OpenProject::NewGroup, "NewGroup", {{"parentIndex", 6}, {"color", {1, 0, 0, 1}}}},  // 7
        {&OpenProject::MoveGroup, "MoveGroup", {4, 7}},
        {&OpenProject::FlattenGroup, "FlattenGroup", 5},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 3}, {"rotation", {0, 0, 1.5}}}},
        {&OpenProject::NewGroup, "NewGroup", {{"collapsed", true}, {"visible", false}}},      // 6 again
        {&OpenProject::MoveGroup, "MoveGroup", {5, 6}},
        {&OpenProject::SplitGroup, "SplitGroup", 6},
        {&OpenProject::RemoveGroups, "RemoveGroups", {3, 99}},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 0}, {"name", "Everything"}}},
        {&OpenProject::RemoveGroups, "RemoveGroups", {2}},
    };
    // states[0] is the file before the first edit and states[k] the file after edit k, which makes
    // 21 entries for 20 edits.
    std::vector<std::string> states{ProjectFileBytes()};
    for (const auto& edit : edits) {
        const auto task = Apply(edit);
        // The answer to an edit is the whole group tree as it stands afterwards, not just the
        // group that changed.
        EXPECT_EQ(task["Output"], json(open->project.groups.Descriptor())) << edit.type;
        states.push_back(ProjectFileBytes());
        // An edit that left the file alone would make the undo and redo comparisons for its step
        // pass without proving anything.
        EXPECT_NE(states.back(), states[states.size() - 2]) << edit.type << " changed nothing";
    }
    // Four actions from adding the scans plus one for each of the 20 edits. The removal of {3, 99}
    // also counts once, although only group 3 exists.
    ASSERT_EQ(open->actions.UndoSize(), 24u);
    // Undoing edit number step must give back the state before it, states[step - 1]: the first
    // pass undoes edit 20 and expects states[19]. ASSERT stops at the first mismatch, since every
    // later state would be off as well.
    for (std::size_t step = edits.size(); step > 0; --step) {
        Run(&OpenProject::Undo, "Undo");
        ASSERT_EQ(ProjectFileBytes(), states[step - 1]) << "after undoing edit " << step;
    }
    for (std::size_t step = 1; step <= edits.size(); ++step) {
        Run(&OpenProject::Redo, "Redo");
        ASSERT_EQ(ProjectFileBytes(), states[step]) << "after redoing edit " << step;
    }
    EXPECT_EQ(open->actions.RedoSize(), 0u);
}

// SetGroup with an unknown index is no error as long as no member is there to apply: rotations and
// translations of two values and an empty colour are passed over, so group 99 is never missed.
// RemoveGroups likewise does not throw for an unknown group or for the root, index 0.
TEST_F(OpenProjectGroupEditsTest, EditsThatApplyNothingRecordNothing) {
    const auto before = ProjectFileBytes();
    const std::vector<Edit> edits{
        {&OpenProject::SetGroup, "SetGroup", {{"index", 3}}},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 99}, {"rotation", {1, 2}}, {"translation", {1, 2}}}},
        {&OpenProject::SetGroup, "SetGroup", {{"index", 99}, {"color", json::array()}}},
        {&OpenProject::RemoveGroups, "RemoveGroups", {99}},
        {&OpenProject::RemoveGroups, "RemoveGroups", {0}},
    };
    for (const auto& edit : edits) {
        EXPECT_EQ(Apply(edit)["Output"], json(open->project.groups.Descriptor())) << edit.input;
    }
    // Still only the four actions that added the scans.
    EXPECT_EQ(open->actions.UndoSize(), 4u);
    EXPECT_EQ(ProjectFileBytes(), before);
}

const std::string badColor =
    "The colour is not valid.  A colour holds 4 values (red, green, blue and alpha), each from 0 to 1, or none at all.";

// Each row must throw and leave the project equal to its copy. Two rows use indices beyond 32 bits
// that would name real groups if cut down: 4294967301 is 2^32 + 5 and would become group 5, and
// -4294967296 would become 0, the root. The row with a 256-byte name also sets visible, so it
// shows that no valid member is applied when another is refused.
TEST_F(OpenProjectGroupEditsTest, FailingEditsChangeNothing) {
    Run(&OpenProject::NewGroup, "NewGroup");  // group 5
    // A copy, not a reference, so that it keeps the state from before the failing edits.
    const auto project = open->project;
    const auto before = ProjectFileBytes();
    struct Case {
        Edit edit;
        std::string message;  // empty for errors of the standard library and malformed JSON
    };
    // Returns the text of the exception so that it can be compared in full. An edit that
    // unexpectedly succeeds yields "no exception", which matches no row. Exceptions of other types
    // are not caught here and fail the test.
    const auto thrownText = [&](const Edit& edit) -> std::string {
        try {
            Apply(edit);
        } catch (const Exception& error) {
            return error.Message();
        } catch (const json::exception& error) {
            return error.what();
        }
        return "no exception";
    };
    const std::vector<Case> cases{
        {{&OpenProject::SetGroup, "SetGroup", {{"index", 99}, {"name", "X"}}}, "Cannot find group with index 99."},
        {{&OpenProject::MoveGroup, "MoveGroup", {5}}, ""},
        {{&OpenProject::MoveGroup, "MoveGroup", {5, 1}}, "Cannot move a group to a scan."},
        {{&OpenProject::MoveGroup, "MoveGroup", {5, 5}}, "Cannot move a group to one of its subgroups."},
        {{&OpenProject::MoveGroup, "MoveGroup", {0, 5}}, "Cannot find parent of group with index 0."},
        {{&OpenProject::SplitGroup, "SplitGroup", 1}, "Cannot split a scan."},
        {{&OpenProject::FlattenGroup, "FlattenGroup", 42}, "Cannot find group with index 42."},
        {{&OpenProject::TransformGroup, "TransformGroup", {{"index", 42}}}, "Cannot find group with index 42."},
        {{&OpenProject::NewGroup, "NewGroup", {{"parentIndex", 42}}}, "Cannot find group with index 42."},
        {{&OpenProject::FlattenGroup, "FlattenGroup", "five"}, ""},
        {{&OpenProject::FlattenGroup, "FlattenGroup", 4294967301LL}, "[json.exception.out_of_range.406] group index 4294967301 is outside the range of a 32-bit signed integer"},
        {{&OpenProject::MoveGroup, "MoveGroup", {1, -4294967296LL}}, "[json.exception.out_of_range.406] group index -4294967296 is outside the range of a 32-bit signed integer"},
        {{&OpenProject::RemoveGroups, "RemoveGroups", nullptr}, ""},
        // What a request may store is bounded, so that no project file or listing grows without end.
        {{&OpenProject::SetGroup, "SetGroup", {{"index", 5}, {"name", std::string(256, 'n')}, {"visible", false}}},
         "The group name is too long: 256 bytes.  A name may hold at most 255 bytes."},
        {{&OpenProject::NewGroup, "NewGroup", {{"baseName", std::string(100000, 'n')}}},
         "The group name is too long: 100000 bytes.  A name may hold at most 255 bytes."},
        {{&OpenProject::SetGroup, "SetGroup", {{"index", 0}, {"color", std::vector<float>(100000, 0.5f)}}}, badColor},
        {{&OpenProject::SetGroup, "SetGroup", {{"index", 5}, {"color", {1, 0, 0}}}}, badColor},
        {{&OpenProject::SetGroup, "SetGroup", {{"index", 5}, {"color", {1, 0, 0, 1, 1}}}}, badColor},
        {{&OpenProject::SetGroup, "SetGroup", {{"index", 5}, {"color", {1, 0, 1.5, 1}}}}, badColor},
        {{&OpenProject::NewGroup, "NewGroup", {{"color", {1, -0.25, 0, 1}}}}, badColor},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) {
            EXPECT_ANY_THROW(Apply(c.edit)) << c.edit.type;
        } else {
            EXPECT_EQ(thrownText(c.edit), c.message) << c.edit.type;
        }
        // Compared after every row, so that a stray change is reported with the edit that caused
        // it.
        EXPECT_EQ(open->project, project) << c.edit.type;
    }
    // Four scans and the new group; none of the rows added an action.
    EXPECT_EQ(open->actions.UndoSize(), 5u);
    EXPECT_EQ(ProjectFileBytes(), before);
}

TEST_F(OpenProjectGroupEditsTest, AFailingSaveLeavesTheProjectAsStored) {
    const auto project = open->project;
    // With the project's directory gone the edit cannot be saved, so the new group must not remain
    // in memory or in the history either.
    fs::remove_all(workspace.ProjectDirectory(index));
    EXPECT_ANY_THROW(Run(&OpenProject::NewGroup, "NewGroup"));
    EXPECT_EQ(open->project, project);
    EXPECT_EQ(open->actions.UndoSize(), 4u);
}

// Group 5 holds scan 1 when it is edited, because the colour given to a group is expected on the
// scan below it. The name, visibility and translation stay on group 5 itself.
TEST_F(OpenProjectGroupEditsTest, SetGroupAppliesEveryMemberAsOneActionAndLogsIt) {
    Testing::LogCapture log;
    Run(&OpenProject::MoveGroup, "MoveGroup", {2, 0, 0});
    Run(&OpenProject::NewGroup, "NewGroup");  // 5
    Run(&OpenProject::MoveGroup, "MoveGroup", {1, 5});
    const auto actions = open->actions.UndoSize();
    Run(&OpenProject::SetGroup, "SetGroup",
        {{"index", 5}, {"name", "N"}, {"visible", false}, {"translation", {1, 2, 3}}, {"color", {0, 1, 0, 1}}});
    // Four members were set, yet a single undo takes them all back.
    EXPECT_EQ(open->actions.UndoSize(), actions + 1);
    const auto& group = open->project.FindGroup(5);
    EXPECT_EQ(group.name, "N");
    EXPECT_FALSE(group.visible);
    EXPECT_EQ(group.translation, cv::Vec3d(1, 2, 3));
    EXPECT_EQ(open->project.FindGroup(1).color, (std::vector<float>{0, 1, 0, 1}));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Group-5 set name: N"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Group-5 set color: [0, 1, 0, 1]"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Group-5 set visible: 0"));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Group-5[1, 2, 3]"));
}

// A name that a client gives a group or the project forges no log line: the line that logs it
// keeps its words, each control character written as an escape, so every message is one line.
TEST_F(OpenProjectGroupEditsTest, ANameFromTheClientForgesNoLogLine) {
    // Shaped like the prefix glog puts before a message, so that after a raw line break it would
    // read as an entry of its own.
    const std::string forged = "I0000 00:00:00.000000 1 forged.cpp:1] Forged.";
    const struct {
        const char* name;
        Edit edit;
        std::string logged;
    } cases[] = {
        {"a group name with a line feed",
         {&OpenProject::SetGroup, "SetGroup", {{"index", 1}, {"name", "a\n" + forged}}},
         "Group-1 set name: a\\n" + forged},
        {"a group name with a carriage return",
         {&OpenProject::SetGroup, "SetGroup", {{"index", 2}, {"name", "b\r" + forged}}},
         "Group-2 set name: b\\r" + forged},
        {"a project name with both and an escape character",
         {&OpenProject::Set, "SetProject", {{"name", "c\r\n" + forged + "\x1b[2J"}}},
         "Project-" + std::to_string(index) + " set name: c\\r\\n" + forged + "\\x1b[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so the check for control characters looks only at the lines
        // that this row's edit wrote.
        Testing::LogCapture log;
        Apply(c.edit);
        EXPECT_TRUE(log.Contains(google::GLOG_INFO, c.logged));
        for (const auto& line : log.Lines()) {
            EXPECT_EQ(line.text.find_first_of("\r\n\x1b"), std::string::npos) << line.text;
        }
    }
    // Only the logged text is escaped. The second row renames group 2 and the third the project,
    // so group 1 still has the name from the first row.
    EXPECT_EQ(open->project.FindGroup(1).name, "a\n" + forged) << "the name itself is stored as given";
}

// The number in a default name is separate from the group's index: groups 5 and 6 are called
// "Group 1" and "Group 2". A transform sent along with NewGroup has no effect.
TEST_F(OpenProjectGroupEditsTest, NewGroupNamesNumbersAndIgnoresTheTransform) {
    Run(&OpenProject::NewGroup, "NewGroup");
    Run(&OpenProject::NewGroup, "NewGroup", {{"rotation", {1, 0, 0}}, {"translation", {5, 5, 5}}});
    // Both groups are looked up after the second edit, so no reference is held across a change of
    // the tree.
    const auto& first = open->project.FindGroup(5);
    const auto& second = open->project.FindGroup(6);
    EXPECT_EQ(first.name, "Group 1");
    EXPECT_TRUE(first.visible);
    EXPECT_FALSE(first.collapsed);
    EXPECT_TRUE(first.color.empty());
    EXPECT_EQ(second.name, "Group 2");
    EXPECT_EQ(second.rotation, cv::Vec3d(0, 0, 0));
    EXPECT_EQ(second.translation, cv::Vec3d(0, 0, 0));
}

// An optional third number is the position among the new siblings; without it the group goes last.
// The children of group 5 become 1, then 1 2, then 3 1 2, and finally 3 4 1 2.
TEST_F(OpenProjectGroupEditsTest, MoveGroupPositionsAmongTheNewSiblings) {
    Run(&OpenProject::NewGroup, "NewGroup");  // 5
    Run(&OpenProject::MoveGroup, "MoveGroup", {1, 5});
    Run(&OpenProject::MoveGroup, "MoveGroup", {2, 5});
    Run(&OpenProject::MoveGroup, "MoveGroup", {3, 5, 0});
    Run(&OpenProject::MoveGroup, "MoveGroup", {4, 5, 1});
    std::vector<std::int32_t> children;
    for (const auto& child : open->project.FindGroup(5).groups) {
        children.push_back(child.index);
    }
    EXPECT_EQ(children, (std::vector<std::int32_t>{3, 4, 1, 2}));
}

TEST_F(OpenProjectGroupEditsTest, TransformGroupComposesAfterTheGroupsOwnTransform) {
    Run(&OpenProject::SetGroup, "SetGroup", {{"index", 1}, {"rotation", {0, 0, CV_PI / 2}}, {"translation", {1, 0, 0}}});
    // The rotation has one value instead of three and is ignored, so only the translation counts:
    // (1, 0, 0) and (0, 0, 5) give (1, 0, 5), and the quarter turn about z stays.
    Run(&OpenProject::TransformGroup, "TransformGroup", {{"index", 1}, {"translation", {0, 0, 5}}, {"rotation", {1}}});
    const auto& group = open->project.FindGroup(1);
    // Compared within a tolerance, since composing transforms may leave rounding errors.
    EXPECT_LT(cv::norm(group.translation - cv::Vec3d(1, 0, 5)), 1e-12);
    EXPECT_LT(cv::norm(group.rotation - cv::Vec3d(0, 0, CV_PI / 2)), 1e-12);
}

TEST_F(OpenProjectGroupEditsTest, NamesAndColoursWithinTheLimitsAreStored) {
    // 255 bytes is the longest name accepted, and the colours below use the end values 0 and 1,
    // which are allowed too.
    const std::string name(255, 'n');
    Run(&OpenProject::SetGroup, "SetGroup", {{"index", 1}, {"name", name}, {"color", {0, 1, 0.5, 0}}});
    Run(&OpenProject::NewGroup, "NewGroup", {{"baseName", name}, {"color", {1, 1, 1, 1}}});
    // Opened again through the workspace, so the checks see what was stored and not the project in
    // memory.
    const auto reopened = workspace.OpenProject(index);
    EXPECT_EQ(reopened.FindGroup(1).name, name);
    EXPECT_EQ(reopened.FindGroup(1).color, (std::vector<float>{0, 1, 0.5, 0}));
    // The limit applies to the base name as sent. The number is appended afterwards, so the stored
    // name is 256 bytes long.
    EXPECT_EQ(reopened.FindGroup(5).name, name + "1");
}

// A request naming a million groups that do not exist writes a few lines, not a million.
TEST_F(OpenProjectGroupEditsTest, RemoveGroupsSummarisesRepeatedFailures) {
    Testing::LogCapture log;
    json groups = json::array();
    // Indices 100 to 100099 are 100000 groups that do not exist. Group 2 comes last, to show that
    // it is still removed after all those failures.
    for (int group = 100; group < 100100; ++group) {
        groups.push_back(group);
    }
    groups.push_back(2);
    Run(&OpenProject::RemoveGroups, "RemoveGroups", groups);
    // Scans 1, 3 and 4 remain under the root.
    EXPECT_EQ(open->project.groups.groups.size(), 3u);
    const auto lines = log.Texts();
    // Ten failures are logged one by one and a summary covers the other 99990, which the bound
    // leaves a little room for.
    EXPECT_LE(lines.size(), 12u);
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot remove group 100 : "));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot find parent of group with index 100."));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "99990 more failed, the last of them 100099 : "));
}

TEST_F(OpenProjectGroupEditsTest, RemoveGroupsKeepsFilesAndAnswersAnEmptyArrayForAnEmptyTree) {
    Testing::LogCapture log;
    auto task = Run(&OpenProject::RemoveGroups, "RemoveGroups", {3, 99});
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Cannot remove group 99 : "));
    // Removing a group takes it out of the tree but leaves the scan's mesh file, which undo needs
    // when it brings the group back.
    EXPECT_TRUE(fs::exists(workspace.ScanFilename(index, 3)));
    EXPECT_EQ(open->actions.UndoSize(), 5u);
    task = Run(&OpenProject::RemoveGroups, "RemoveGroups", {1, 2, 4});
    // With the last groups gone the answer must be an empty array, not null or a missing value.
    EXPECT_EQ(task["Output"], json::array());
    EXPECT_EQ(open->actions.UndoSize(), 6u);
    // The input is the number of actions to undo. Two steps take back both removals, so all four
    // scans are under the root again.
    Run(&OpenProject::Undo, "Undo", 2);
    EXPECT_EQ(open->project.groups.groups.size(), 4u);
}

} // namespace
} // namespace Kor::Sorn
