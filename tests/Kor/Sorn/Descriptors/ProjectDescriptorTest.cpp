// Group trees, imports, project actions and export formats: the cases that the fixture rows
// cannot express (order of children, errors inside a tree, one JSON read into two types, lists
// of records).

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Export.h"
#include "Kor/Sorn/Descriptors/Import.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Descriptors/ProjectAction.h"
#include "Kor/Sorn/Descriptors/RemoveVertices.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::Attempt;

// Builds a group with only its index and name set. The flags keep their default of false, and
// there are no children and no scan, so a test adds just what it is about.
Project::Group Named(std::int32_t index, const std::string& name) {
    Project::Group group;
    group.index = index;
    group.name = name;
    return group;
}

// Children, colour, scan, rotation and translation are unset here and leave no key. The four
// required ones are written even when false, because the reader insists on them.
TEST(ProjectDescriptor, PlainGroupsWriteOnlyTheirRequiredKeys) {
    EXPECT_EQ(json(Named(2, "Part")).dump(), R"({"collapsed":false,"index":2,"name":"Part","visible":false})");
}

TEST(ProjectDescriptor, TreesRoundTripAndCompareChildByChildInOrder) {
    Project project;
    project.index = 1;
    project.name = "Bracket";
    project.groups = Named(0, "Root");
    // The tree is Root with the children A and B, and B in turn holds B1, so the round trip has to
    // recurse through two levels of children.
    project.groups.groups = {Named(1, "A"), Named(2, "B")};
    project.groups.groups[1].groups = {Named(3, "B1")};
    project.groups.groups[1].scan = 3;
    EXPECT_TRUE(json(project).get<Project>() == project);

    // The same two children in the other order make a different project, as lists are compared
    // position by position.
    Project swapped = project;
    std::swap(swapped.groups.groups[0], swapped.groups.groups[1]);
    EXPECT_FALSE(swapped == project);
    // Only the name of the innermost group changes, so a comparison that stopped at the first
    // level of children would miss it.
    Project deeper = project;
    deeper.groups.groups[1].groups[0].name = "B2";
    EXPECT_FALSE(deeper == project);
}

// Reads the text as a project and returns the error text. The messages name a key but no path to
// it, so each case is built to have just one possible source.
TEST(ProjectDescriptor, ErrorsInsideATreeNameTheInnerKey) {
    const auto readProject = [](const char* text) {
        return Attempt([&] { return json(json::parse(text).get<Project>()); }).text;
    };
    // The project has its own index, so the missing one reported here belongs to the root group.
    EXPECT_EQ(readProject(R"({"index": 1, "name": "P", "groups": {}})"),
              "[json.exception.out_of_range.403] key 'index' not found");
    EXPECT_EQ(readProject(R"({"index": 1, "name": "P"})"), "[json.exception.out_of_range.403] key 'groups' not found");
    // A null child is not skipped: it is read as a group, and looking up its first key fails.
    EXPECT_EQ(readProject(R"({"index": 1, "name": "P", "groups": {"index": 0, "name": "", "visible": true,
                              "collapsed": true, "groups": [null]}})"),
              "[json.exception.type_error.304] cannot use at() with null");
    EXPECT_EQ(readProject(R"({"index": 1, "name": "P", "groups": {"index": 0, "name": "", "visible": true,
                              "collapsed": true, "groups": [{"index": 1, "name": "", "visible": true}]}})"),
              "[json.exception.out_of_range.403] key 'collapsed' not found");
}

TEST(ProjectDescriptor, ProjectListsAreArraysOfBriefs) {
    // The second brief has no modification date. Its key is left out on writing, and reading gives
    // back an empty date, so the brief compares equal again.
    const std::vector<Project::Brief> briefs = {{1, "A", 10, {2026, 0, 1, 0, 0, 0}}, {2, "B", 0, {}}};
    const json written = briefs;
    EXPECT_EQ(written.dump(), R"([{"index":1,"modified":[2026,0,1,0,0,0],"name":"A","size":10},)"
                              R"({"index":2,"name":"B","size":0}])");
    EXPECT_EQ(written.get<std::vector<Project::Brief>>().size(), 2u);
    EXPECT_TRUE(written.get<std::vector<Project::Brief>>()[1] == briefs[1]);
}

TEST(ProjectDescriptor, ImportsCarryTheTreeAndEveryIgnoredReason) {
    Import result;
    // With nothing ignored the key is absent, and only the group tree is written.
    result.groups = Named(0, "Root");
    EXPECT_EQ(json(result).dump(), R"({"groups":{"collapsed":false,"index":0,"name":"Root","visible":false}})");
    result.ignored = {{"a.txt", Import::FileNotSupported}, {"b.ply", Import::Unspecified}};
    const json written = result;
    // The default reason is written too, so that every written entry carries it.
    EXPECT_EQ(written["ignored"][1].dump(), R"({"error":"Unspecified","file":"b.ply"})");
    EXPECT_TRUE(written.get<Import>() == result);
}

// The two types are separate but share their keys, so one entry can be read as either and is
// written back identically.
TEST(ProjectDescriptor, BothScanEntryTypesReadTheSameJson) {
    const json entry = json::parse(R"({"index": 3, "vertices": 120, "triangles": 230})");
    const auto action = entry.get<ProjectAction::Scan>();
    const auto removal = entry.get<RemoveVertices::Scan>();
    EXPECT_EQ(json(action), json(removal));
    EXPECT_EQ(removal.triangles, 230);
    // Zeros are written for every key, unlike members that are dropped when empty.
    EXPECT_EQ(json(RemoveVertices::Scan{}).dump(), R"({"index":0,"triangles":0,"vertices":0})");
}

TEST(ProjectDescriptor, ActionsAndRemovalsWriteOnlyWhatTheyHold) {
    ProjectAction action;
    // The task is itself JSON text kept in a string. It is written as a string and not as a nested
    // object, hence the escaped quotes in the output.
    action.task = R"({"Index":3,"Type":"SetGroup"})";
    EXPECT_EQ(json(action).dump(), R"({"task":"{\"Index\":3,\"Type\":\"SetGroup\"}"})");
    ProjectAction withProject = action;
    // A default project still counts as set: it makes the action unequal to one without a project
    // and adds a second key beside the task.
    withProject.project = Project{};
    EXPECT_FALSE(withProject == action);
    EXPECT_EQ(json(withProject).size(), 2u);

    RemoveVertices removal;
    // A removal without content writes nothing and stays null. Setting the groups adds that one
    // key only.
    EXPECT_TRUE(json(removal).is_null());
    removal.groups = Named(0, "Root");
    EXPECT_EQ(json(removal).size(), 1u);
    EXPECT_TRUE(json(removal).contains("groups"));

    ProjectAction first = action;
    // Both actions hold the same two scans, but in opposite order, and that is enough to make them
    // differ.
    first.scans = {{1, 2, 3}, {4, 5, 6}};
    ProjectAction second = action;
    second.scans = {{4, 5, 6}, {1, 2, 3}};
    EXPECT_FALSE(first == second);
}

TEST(ProjectDescriptor, ExportFormatListsAndFaceOrder) {
    Export obj;
    obj.format = ::Kor::Sorn::Settings::Export::obj;
    obj.extension = ".obj";
    obj.description = "OBJ mesh";
    obj.faces = {Export::Triangle, Export::Quad};
    obj.textures = Export::Multiple;
    // The default format comes first to show what is written without any setting: every key except
    // faces, which is left out while the list is empty.
    const std::vector<Export> formats = {Export{}, obj};
    const json written = formats;
    EXPECT_EQ(written[0].dump(),
              R"({"colors":false,"description":"","extension":"","format":"ply","normals":false,"textures":"None"})");
    EXPECT_EQ(written[1]["faces"], json::parse(R"(["Triangle","Quad"])"));
    const auto read = written.get<std::vector<Export>>();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[1] == obj);

    // Face kinds form an ordered list, so the same two kinds reversed make another export.
    Export reversed = obj;
    reversed.faces = {Export::Quad, Export::Triangle};
    EXPECT_FALSE(reversed == obj);
    // An unknown format is reported before the missing extension.
    EXPECT_EQ(Attempt([] { return json(json::parse(R"({"format": "PLY"})").get<Export>()); }).text,
              "Invalid enum value: \"PLY\"");
}

} // namespace
} // namespace Kor::Sorn::Descriptors
