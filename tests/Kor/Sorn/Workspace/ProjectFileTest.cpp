/*
 * Checks how a project is written to JSON and read back, and how a damaged tree is repaired.
 * Writing leaves out values equal to the defaults, so the tests compare exact text and then read
 * it again. Reading is lenient about unknown keys and extra elements but refuses wrong types,
 * numbers that do not fit and trees nested too deeply. The repair tests write bad indexes straight
 * into the groups, past the checks of the editing methods, and look at both the tree and the
 * logged warnings.
 */
#include <limits>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Project.h"
#include "ProjectSamples.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

using Kor::Testing::ChildIndexes;
using Kor::Testing::GroupIndexes;
using Kor::Testing::LogCapture;
using Kor::Testing::SampleProject;

namespace Kor::Sorn {
namespace {

// Parsing and conversion are separate steps: syntax errors come from parse, wrong types and ranges
// from get.
Project ReadProject(const std::string& text) {
    return json::parse(text).get<Project>();
}

TEST(ProjectFileTest, ANewProjectHoldsItsIndexAndNameOnly) {
    const Project project(3, "Bust");
    // The root group equals the default, so no groups key is written.
    EXPECT_EQ(json(project).dump(4), "{\n    \"index\": 3,\n    \"name\": \"Bust\"\n}");
    const Project read = ReadProject(json(project).dump(4));
    EXPECT_EQ(read, project);
    EXPECT_EQ(read.groups, Project::Group());
}

TEST(ProjectFileTest, GroupsWriteOnlyWhatDiffersFromTheDefaultInKeyOrder) {
    Project project(3, "Bust");
    // The empty name becomes Scan-1. The colour is stored as float and widened to double for
    // writing, which is why 0.3f appears in the text as 0.30000001192092896.
    Project::Group scan(1, 1, "", true, true, {0.3f, 0.5f, 1.0f, 1.0f});
    scan.rotation = {0, 0, 0.5};
    scan.translation = {1, 2, 3};
    project.groups.groups.push_back(scan);
    project.groups.groups.emplace_back(4, "Hidden", false, false, std::vector<float>{});
    const std::string golden = R"({
    "groups": {
        "groups": [
            {
                "collapsed": true,
                "color": [
                    0.30000001192092896,
                    0.5,
                    1.0,
                    1.0
                ],
                "index": 1,
                "name": "Scan-1",
                "rotation": [
                    0.0,
                    0.0,
                    0.5
                ],
                "scan": 1,
                "translation": [
                    1.0,
                    2.0,
                    3.0
                ]
            },
            {
                "index": 4,
                "name": "Hidden",
                "visible": false
            }
        ]
    },
    "index": 3,
    "name": "Bust"
})";
    EXPECT_EQ(json(project).dump(4), golden);
    EXPECT_EQ(ReadProject(golden), project);
}

TEST(ProjectFileTest, ADefaultChildIsNullAndReadsBackAsTheDefaultGroup) {
    Project::Group parent(2, "Parent", true, false, {});
    // Nothing in this child differs from the default, so no key is set and its JSON value stays
    // null. It still takes its place in the array, which keeps the number and order of children.
    parent.groups.emplace_back();
    EXPECT_EQ(json(parent).dump(), R"({"groups":[null],"index":2,"name":"Parent"})");
    EXPECT_EQ(json(parent).get<Project::Group>(), parent);
    EXPECT_TRUE(json(Project::Group()).is_null());
}

TEST(ProjectFileTest, ReadingAcceptsTheDescriptorFormAndIgnoresUnknownKeys) {
    const auto group = json::parse(R"({"index": 3.9, "scan": true, "name": "A", "visible": true, "collapsed": false,
        "rotation": [0, 0, 1, 99], "translation": [1, 2, 3], "extra": {"x": 1}, "groups": [[], 5]})")
                           .get<Project::Group>();
    // Numbers are converted as by a cast: 3.9 is cut to 3, and true becomes 1. The fourth rotation
    // element is ignored.
    EXPECT_EQ(group.index, 3);
    EXPECT_EQ(group.scan, 1);
    EXPECT_EQ(group.rotation, cv::Vec3d(0, 0, 1));
    ASSERT_EQ(group.groups.size(), 2u);
    // Children that are not objects, here an empty array and a number, become default groups
    // instead of errors.
    EXPECT_EQ(group.groups.front(), Project::Group());
    EXPECT_FALSE(json(group).contains("extra"));
    EXPECT_EQ(json::parse("[1, 2]").get<Project>(), Project());
}

TEST(ProjectFileTest, MalformedValuesFailWithTheJsonLibrarysErrors) {
    // The ids are those of the JSON library: 302 for a value of the wrong type, 304 for element
    // access on something that is no array, and 401 for an index past the end, here the missing
    // third rotation element.
    const struct {
        const char* text;
        int id;
    } cases[] = {
        {R"({"index": "3"})", 302},
        {R"({"groups": {"name": 5}})", 302},
        {R"({"groups": {"rotation": [0, 0]}})", 401},
        {R"({"groups": {"rotation": 5}})", 304},
        {R"({"groups": {"translation": [null, 0, 0]}})", 302},
        {R"({"groups": {"visible": "yes"}})", 302},
        {R"({"groups": {"groups": {"index": 1}}})", 302},
    };
    for (const auto& c : cases) {
        try {
            ReadProject(c.text);
            // Reached only when reading threw nothing.
            ADD_FAILURE() << c.text;
        } catch (const json::exception& error) {
            EXPECT_EQ(error.id, c.id) << c.text;
        }
    }
}

TEST(ProjectFileTest, HostileValuesAreRefusedInsteadOfWrappedOrOverflowingTheStack) {
    // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits; the negative value below would wrap
    // to -1.
    EXPECT_THROW(ReadProject(R"({"index": 4294967297})"), json::out_of_range);
    EXPECT_THROW(ReadProject(R"({"groups": {"scan": -4294967297}})"), json::out_of_range);
    EXPECT_THROW(ReadProject(R"({"groups": {"index": 1e12}})"), json::out_of_range);
    // 1e300 fits a double but is far above the float maximum of about 3.4e38.
    EXPECT_THROW(ReadProject(R"({"groups": {"color": [1e300]}})"), Kor::Exception);

    std::string deep;
    // Opens 100000 nested groups, which the second loop closes again. The text is valid JSON, so
    // the refusal has to come from the conversion, before its recursion uses up the stack.
    for (int level = 0; level < 100000; ++level) {
        deep += R"({"groups":[)";
    }
    for (int level = 0; level < 100000; ++level) {
        deep += "]}";
    }
    const std::string text = R"({"index": 1, "groups": )" + deep + "}";
    EXPECT_THROW(ReadProject(text), Kor::Exception);
}

TEST(ProjectRepairTest, DuplicateGroupIndexesGetFreshOnesInWalkOrder) {
    Project project(1, "P");
    for (const std::int32_t index : {1, 2, 2, 0}) {
        // Adds the groups directly, because NewGroup would number them without duplicates.
        project.groups.groups.emplace_back(index, "", true, false, std::vector<float>{});
    }
    // Taken before the repair, as the first warning quotes the tree in its unrepaired state.
    const std::string before = json(project.groups).dump();
    LogCapture log;
    EXPECT_EQ(project.ReplaceDuplicateGroupIndexes(), 2);
    // The first 2 keeps its index and the second becomes 3. The child with 0 clashes with the
    // root, which is visited earlier, and becomes 4.
    EXPECT_EQ(ChildIndexes(project.groups), (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(project.groups.index, 0);
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Found duplicate group index 2 in project: " + before));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Found duplicate group index 0 in project: "));
}

TEST(ProjectRepairTest, TheScanNearestTheRootSurvivesADuplicate) {
    Project project(1, "P");
    project.NewGroup(0, "", true, false, {});
    project.NewScan(1, 5, "", true, false, {});
    project.NewScan(2, 7, "", true, false, {});
    project.NewScan(0, 6, "", true, false, {});
    // Scan 5 is now in group 2, two levels down, and in group 4, directly below the root.
    project.FindGroup(4).scan = 5;
    project.FindGroup(4).color = {1, 0, 0, 1};
    // Group 1 loses its only child in the repair, and as an empty group it then counts with its
    // own red.
    project.FindGroup(1).color = {1, 0, 0, 1};
    project.groups.color.clear();
    LogCapture log;
    // Group 2 is removed together with scan 7 below it, but the result counts just the one
    // duplicate.
    EXPECT_EQ(project.RemoveDuplicateScans(), 1);
    EXPECT_EQ(GroupIndexes(project), (std::vector<std::int32_t>{0, 1, 4}));
    // Both children of the root are red now, so the root takes the colour.
    EXPECT_EQ(project.groups.color, (std::vector<float>{1, 0, 0, 1}));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Found duplicate scan index 5 in project: "));
}

TEST(ProjectRepairTest, ASoundTreeIsLeftAloneWithoutALogLine) {
    Project project = SampleProject();
    const Project before = project;
    LogCapture log;
    EXPECT_EQ(project.ReplaceDuplicateGroupIndexes(), 0);
    EXPECT_EQ(project.RemoveDuplicateScans(), 0);
    EXPECT_EQ(project, before);
    EXPECT_TRUE(log.Lines().empty());
}

} // namespace
} // namespace Kor::Sorn
