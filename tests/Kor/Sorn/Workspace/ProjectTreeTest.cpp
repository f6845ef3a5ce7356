/*
 * Tests the project tree in memory: how groups are named, colored and compared, in which order
 * they are walked, and what the project's queries return or throw. Most tests start from
 * SampleProject, whose group and scan indexes differ on purpose of the checks, as scan 3 sits in
 * group 4. Tests that need another state change their own copy through FindGroup or the root.
 * Failures are compared by their full message, so rewording a message in the project code breaks
 * these tests.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "ProjectSamples.h"
#include "Support/ThrownMessage.h"

using Kor::Testing::ChildIndexes;
using Kor::Testing::GroupIndexes;
using Kor::Testing::Near;
using Kor::Testing::SampleProject;
using Kor::Testing::ThrownMessage;

namespace Kor::Sorn {
namespace {

// Reads the given groups only and does not descend, so a scan nested inside a listed group shows
// up only if it is listed itself.
std::vector<std::int32_t> Scans(const std::vector<Project::Group>& groups) {
    std::vector<std::int32_t> scans;
    for (const auto& group : groups) {
        scans.push_back(group.scan);
    }
    return scans;
}

TEST(GroupTest, ConstructorsNameUnnamedGroupsAfterTheirNumbers) {
    EXPECT_EQ(Project::Group(7, "", true, false, {}).name, "Group-7");
    EXPECT_EQ(Project::Group(7, 12, "", true, false, {}).name, "Scan-12");
    const Project::Group named(3, 4, "Bust", false, true, {0.5f, 0.5f, 0.5f, 1});
    EXPECT_EQ(named.name, "Bust");
    EXPECT_EQ(named.scan, 4);
    EXPECT_FALSE(named.visible);
    EXPECT_TRUE(named.collapsed);
    const Project::Group plain;
    EXPECT_TRUE(plain.visible);
    EXPECT_FALSE(plain.IsScan());
}

TEST(GroupTest, RandomColorsAreOpaqueLightAndOfMediumSaturation) {
    // The colors are random, so many draws are needed to come near the ends of the ranges.
    for (int draw = 0; draw < 2000; ++draw) {
        const auto color = Project::Group::RandomColor();
        ASSERT_EQ(color.size(), 4u);
        EXPECT_EQ(color[3], 1.0f);
        // The largest channel is the value of the color and the smallest gives its saturation: 0.8
        // and 0.4 make (0.8 - 0.4) / 0.8 = 0.5.
        const float value = std::max({color[0], color[1], color[2]});
        const float minimum = std::min({color[0], color[1], color[2]});
        EXPECT_GE(value, 0.75f);
        EXPECT_LT(value, 1.0f);
        // Saturation (value - minimum) / value lies in [0.25, 0.75).
        EXPECT_GE((value - minimum) / value, 0.25f - 1e-5f);
        // The saturation is worked out again from rounded floats, so its bounds get a margin of
        // 1e-5, which the value's bounds do not need.
        EXPECT_LT((value - minimum) / value, 0.75f + 1e-5f);
    }
}

TEST(GroupTest, EqualityComparesEveryFieldAndNeverMatchesNaN) {
    const Project project = SampleProject();
    Project copy = project;
    EXPECT_EQ(copy, project);
    // Near would take 1e-12 for zero with its default tolerance of 1e-9; equality is exact and
    // must not.
    copy.FindGroup(4).translation[2] = 1e-12;
    EXPECT_NE(copy, project);

    Project::Group left(1, "A", true, false, {0.1f, std::numeric_limits<float>::quiet_NaN()});
    // Even a plain copy is unequal, as NaN never equals itself.
    const Project::Group right = left;
    EXPECT_NE(left, right);
    // A color that is only the beginning of the other must not match either, so the lengths count
    // too.
    left.color = {0.1f};
    EXPECT_NE(left, Project::Group(1, "A", true, false, {0.1f, 0.2f}));
}

TEST(IteratorTest, WalksLevelByLevelInListOrder) {
    const Project project = SampleProject();
    // The root comes first, then its children 1 and 5, then 2 and 3 below group 1, then 4. A
    // depth-first walk would give 0, 1, 2, 3, 4, 5.
    EXPECT_EQ(GroupIndexes(project), (std::vector<std::int32_t>{0, 1, 5, 2, 3, 4}));
    std::vector<std::int32_t> subtree;
    // A walk started at group 1 stays below it and never reaches its sibling 5.
    for (Iterator<const Project::Group> group(project.FindGroup(1)); group; ++group) {
        subtree.push_back(group->index);
    }
    EXPECT_EQ(subtree, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

TEST(ProjectQueryTest, FindsGroupsScansAndParentsOrSaysWhatIsMissing) {
    const Project project = SampleProject();
    // Compares addresses: the query must return the root itself, not a copy.
    EXPECT_EQ(&project.FindGroup(0), &project.groups);
    EXPECT_EQ(ThrownMessage([&] { project.FindGroup(42); }), "Cannot find group with index 42.");
    EXPECT_EQ(project.FindScan(3).index, 4);
    EXPECT_EQ(ThrownMessage([&] { project.FindScan(0); }), "Cannot find scan with index 0.  The scan index must be positive.");
    EXPECT_EQ(ThrownMessage([&] { project.FindScan(-2); }), "Cannot find scan with index -2.  The scan index must be positive.");
    EXPECT_EQ(ThrownMessage([&] { project.FindScan(4); }), "Cannot find scan with index 4.");

    const auto [parent, place] = project.FindParentGroup(3);
    EXPECT_EQ(parent->index, 1);
    EXPECT_EQ(place->index, 3);
    EXPECT_EQ(ThrownMessage([&] { project.FindParentGroup(0); }), "Cannot find parent of group with index 0.");
    EXPECT_EQ(ThrownMessage([&] { project.FindParentGroup(9); }), "Cannot find parent of group with index 9.");

    EXPECT_TRUE(project.GroupContains(1, 4));
    // A group contains itself. Below, an unknown inner index merely gives false, while an unknown
    // outer one throws.
    EXPECT_TRUE(project.GroupContains(3, 3));
    EXPECT_FALSE(project.GroupContains(3, 2));
    EXPECT_FALSE(project.GroupContains(1, 77));
    EXPECT_EQ(ThrownMessage([&] { project.GroupContains(77, 1); }), "Cannot find group with index 77.");
}

TEST(ProjectQueryTest, WorldTransformsChainTheAncestorsBelowTheRoot) {
    Project project = SampleProject();
    // The root gets a transform of its own so that any result that wrongly included it would
    // differ.
    project.groups.rotation = {1, 2, 3};
    project.groups.translation = {5, 5, 5};
    // The group's transform relative to its parent, from which the expected chains are built.
    const auto own = [&](std::int32_t index) {
        const auto& group = project.FindGroup(index);
        return RigidTransform(group.rotation, group.translation);
    };
    EXPECT_TRUE(Near(project.GroupToWorld(0), RigidTransform()));
    EXPECT_TRUE(Near(project.GroupToWorld(5), own(5)));
    // The outermost ancestor comes first: group 3 is placed by its own transform, then by that of
    // group 1.
    EXPECT_TRUE(Near(project.GroupToWorld(3), own(1).Apply(own(3))));
    EXPECT_TRUE(Near(project.GroupToWorld(4), own(1).Apply(own(3)).Apply(own(4))));
    EXPECT_EQ(ThrownMessage([&] { project.GroupToWorld(9); }), "Cannot find parent of group with index 9.");
}

TEST(ProjectQueryTest, VisibilityFollowsEveryAncestorAndTheRoot) {
    Project project = SampleProject();
    EXPECT_TRUE(project.IsGroupVisible(4));
    // Hides group 3 and group 4 below it, but not group 2, which shares only the parent.
    project.FindGroup(3).visible = false;
    EXPECT_FALSE(project.IsGroupVisible(4));
    EXPECT_FALSE(project.IsGroupVisible(3));
    EXPECT_TRUE(project.IsGroupVisible(2));
    EXPECT_EQ(ThrownMessage([&] { project.IsGroupVisible(9); }), "Cannot find parent of group with index 9.");
    project.groups.visible = false;
    // With the root hidden the answer is false even for the unknown index 9, which threw above
    // while the root was visible.
    for (const std::int32_t index : {0, 2, 5, 9}) {
        EXPECT_FALSE(project.IsGroupVisible(index)) << index;
    }
}

TEST(ProjectQueryTest, NewNameTakesTheNextNumberAfterTheLargest) {
    Project project = SampleProject();
    // The sample's names begin with "Group-", not "Group ", so nothing matches and numbering
    // starts at 1.
    EXPECT_EQ(project.NewName("Group "), "Group 1");
    project.FindGroup(2).name = "Group 1";
    project.FindGroup(4).name = "Group 3";
    project.FindGroup(5).name = "Group x";
    // The largest number is 3, so the next is 4: the gap at 2 is not filled, and "Group x" has no
    // number to count.
    EXPECT_EQ(project.NewName("Group "), "Group 4");
    EXPECT_EQ(project.NewName("Group-"), "Group-4");
}

TEST(ProjectQueryTest, ListScansOrdersByScanIndexAndCountsEachOnce) {
    Project project = SampleProject();
    // Group 3 is given twice and also lies in group 1, yet scan 3 is listed once; the order
    // follows the scans, not the arguments.
    EXPECT_EQ(Scans(project.ListScans({3, 3, 1}, false)), (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(Scans(project.ListScans({0}, false)), (std::vector<std::int32_t>{2, 3, 5}));
    EXPECT_EQ(ThrownMessage([&] { project.ListScans({1, 99}, false); }), "Cannot find group with index 99.");

    // A scan group under a scan group is listed in its own right (and inside its ancestor's copy).
    project.NewScan(5, 6, "", true, false, {});
    const auto listed = project.ListScans({5}, false);
    EXPECT_EQ(Scans(listed), (std::vector<std::int32_t>{5, 6}));
    EXPECT_EQ(listed[0].groups.size(), 1u);

    // Hiding this plain group takes scan 3, held by group 4 below it, out of the visible scans.
    project.FindGroup(3).visible = false;
    Settings::ScanSelection selection;
    selection.mode = Settings::ScanSelection::visible;
    EXPECT_EQ(Scans(project.ListScans(selection)), (std::vector<std::int32_t>{2, 5, 6}));
    selection.mode = Settings::ScanSelection::all;
    EXPECT_EQ(Scans(project.ListScans(selection)), (std::vector<std::int32_t>{2, 3, 5, 6}));
    selection.mode = Settings::ScanSelection::selected;
    selection.groups = {3};
    // A selection by groups lists scan 3 although its parent is still hidden.
    EXPECT_EQ(Scans(project.ListScans(selection)), (std::vector<std::int32_t>{3}));
    // A number that matches no handled mode must throw, not fall back to some list.
    selection.mode = static_cast<Settings::ScanSelection::Mode>(3);
    EXPECT_EQ(ThrownMessage([&] { project.ListScans(selection); }), "Unhandled scan selection mode [3].");
}

TEST(ProjectQueryTest, DescriptorsCarryTheTreeWithUnsetDefaults) {
    Project project = SampleProject();
    // Sets the rotation alone, so that one group shows both a set and an unset part below.
    project.FindGroup(4).rotation = {0, 0, 0.5};
    const auto descriptor = project.Descriptor();
    EXPECT_EQ(descriptor.index, 1);
    EXPECT_EQ(descriptor.name, "Sample");
    const auto& root = descriptor.groups;
    EXPECT_FALSE(root.scan.has_value());
    EXPECT_TRUE(root.rotation.empty());
    EXPECT_TRUE(root.visible);
    ASSERT_EQ(root.groups.size(), 2u);
    const auto& first = root.groups[0];
    EXPECT_EQ(first.rotation, (std::vector<double>{0, 0, 0.3}));
    EXPECT_EQ(first.translation, (std::vector<double>{1, 0, 0}));
    EXPECT_FALSE(first.scan.has_value());
    // Group 3 is the second child of group 1, after scan group 2, and holds group 4.
    const auto& deepest = first.groups[1].groups[0];
    EXPECT_EQ(deepest.scan, 3);
    EXPECT_EQ(deepest.rotation, (std::vector<double>{0, 0, 0.5}));
    // A translation that was never set is given as an empty list, not as three zeros.
    EXPECT_TRUE(deepest.translation.empty());
    EXPECT_EQ(deepest.color, project.FindGroup(4).color);
    EXPECT_EQ(ChildIndexes(project.groups), (std::vector<std::int32_t>{1, 5}));
}

} // namespace
} // namespace Kor::Sorn
