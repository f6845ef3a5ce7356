/*
 * Checks edits to a project's tree of groups and scans: numbering, colours, world poses and
 * refused edits. The cases start from SampleProject or a small tree built by hand, make an edit
 * and compare child order, names or poses. In the sample the root 0 holds group 1 and scan group
 * 5; group 1 holds scan group 2 and plain group 3, which holds group 4 with scan 3. Several
 * refusals are compared with a copy of the project taken beforehand, and a random test at the end
 * mixes the structural edits.
 */
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "ProjectSamples.h"
#include "Support/ThrownMessage.h"

using Kor::Testing::ChildIndexes;
using Kor::Testing::GroupIndexes;
using Kor::Testing::Near;
using Kor::Testing::SampleProject;
using Kor::Testing::ScanPoses;
using Kor::Testing::ThrownMessage;

namespace Kor::Sorn {
namespace {

using Indexes = std::vector<std::int32_t>;
const std::vector<float> red{1, 0, 0, 1};
const std::vector<float> blue{0, 0, 1, 1};

// The map goes from scan number to world pose. The group is looked up again by its scan number,
// because an edit may have put the scan under another parent. Scans missing from the map are not
// checked, so a test that adds scans must add their poses too.
void ExpectPosesKept(const std::map<std::int32_t, RigidTransform>& before, const Project& project) {
    for (const auto& [scan, pose] : before) {
        EXPECT_TRUE(Near(project.GroupToWorld(project.FindScan(scan).index), pose)) << "scan " << scan;
    }
}

TEST(NewGroupTest, NumbersAfterTheLargestIndexAndChecksTheParent) {
    Project project(1, "P");
    project.NewGroup(0, "A", true, false, {});
    project.NewGroup(0, "B", true, false, {});
    // Leaves a gap in the numbering: the next index must be 7 + 1 = 8, where counting the groups
    // would give 3.
    project.FindGroup(2).index = 7;
    // With an empty name the group is named after its new index.
    const auto& group = project.NewGroup(0, "", false, true, red);
    EXPECT_EQ(group.index, 8);
    EXPECT_EQ(group.name, "Group-8");
    EXPECT_EQ(group.color, red);
    // Groups and scans draw their indexes from one sequence, so the scan's group follows 8 with 9,
    // whatever its scan number.
    EXPECT_EQ(project.NewScan(8, 1, "", true, false, red).index, 9);
    EXPECT_EQ(ThrownMessage([&] { project.NewGroup(42, "", true, false, {}); }), "Cannot find group with index 42.");
    EXPECT_EQ(ThrownMessage([&] { project.NewScan(42, 2, "", true, false, {}); }), "Cannot find group with index 42.");
}

TEST(NewScanTest, DrawsItsOwnColourAndRefusesAScanAlreadyInTheProject) {
    Project project = SampleProject();
    // Red is passed in, yet the scan must come out with a four-part colour other than red.
    const auto& scan = project.NewScan(0, 9, "", true, false, red);
    EXPECT_EQ(scan.name, "Scan-9");
    EXPECT_EQ(scan.color.size(), 4u);
    EXPECT_NE(scan.color, red);
    const Project before = project;
    // Scan 3 sits two levels below group 1, in group 4, so the search for a scan in use has to
    // cover the whole tree and not just the new parent's children.
    EXPECT_EQ(ThrownMessage([&] { project.NewScan(1, 3, "", true, false, {}); }),
              "Cannot add scan with index 3.  The scan is already in the project.");
    EXPECT_EQ(project, before);
}

TEST(SetterTest, OverwriteOneFieldAndRefuseNonFiniteValues) {
    Project project = SampleProject();
    project.SetGroupName(2, "Bust");
    project.SetGroupVisible(2, false);
    project.SetGroupCollapsed(1, true);
    project.SetGroupRotation(2, {0.1, 0.2, 0.3});
    project.SetGroupTranslation(2, {4, 5, 6});
    const auto& group = project.FindGroup(2);
    EXPECT_EQ(group.name, "Bust");
    EXPECT_FALSE(group.visible);
    EXPECT_TRUE(project.FindGroup(1).collapsed);
    EXPECT_EQ(group.rotation, cv::Vec3d(0.1, 0.2, 0.3));
    EXPECT_EQ(group.translation, cv::Vec3d(4, 5, 6));
    // Sets rotation and translation in one call.
    project.SetGroupTransform(5, {0, 0, 1}, {1, 1, 1});
    EXPECT_EQ(project.FindGroup(5).rotation, cv::Vec3d(0, 0, 1));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The copy is taken after the valid edits, so the comparison below covers the refused ones
    // alone.
    const Project before = project;
    EXPECT_THROW(project.SetGroupRotation(2, {nan, 0, 0}), Kor::Exception);
    EXPECT_THROW(project.SetGroupTranslation(2, {0, infinity, 0}), Kor::Exception);
    // The rotation is finite and differs from the stored one, so a setter that wrote it before
    // checking the translation would fail the comparison below.
    EXPECT_THROW(project.SetGroupTransform(2, {0, 0, 0}, {0, 0, nan}), Kor::Exception);
    EXPECT_THROW(project.SetGroupColor(2, {1, std::numeric_limits<float>::quiet_NaN(), 0, 1}), Kor::Exception);
    EXPECT_THROW(project.TransformGroup(2, RigidTransform(cv::Vec3d(0, 0, 0), cv::Vec3d(nan, 0, 0))), Kor::Exception);
    // This would also catch a stored NaN, since NaN never compares equal to itself.
    EXPECT_EQ(project, before);
    EXPECT_EQ(ThrownMessage([&] { project.SetGroupName(42, "x"); }), "Cannot find group with index 42.");
}

TEST(TransformGroupTest, AppliesTheTransformInTheParentsCoordinates) {
    Project project = SampleProject();
    // A reference, so it shows the new values after the edit; the old pose has to be copied out
    // before that.
    const auto& group = project.FindGroup(3);
    const RigidTransform before(group.rotation, group.translation);
    const RigidTransform motion(cv::Vec3d(0, 0.4, 0), cv::Vec3d(1, 2, 3));
    project.TransformGroup(3, motion);
    // The motion is applied to the old pose from outside, in the parent's frame, and not inserted
    // between the group and its own children.
    EXPECT_TRUE(Near(RigidTransform(group.rotation, group.translation), motion.Apply(before)));
}

// The tree is outer 1 with inner 2 and the empty group 5; inner 2 holds scan groups 3 and 4.
TEST(UpdateColorsTest, InnerGroupsShowTheColourTheirColouredLeavesShare) {
    Project project(1, "P");
    project.NewGroup(0, "outer", true, false, {});
    project.NewGroup(1, "inner", true, false, {});
    project.NewScan(2, 1, "", true, false, {});
    project.NewScan(2, 2, "", true, false, {});
    project.NewGroup(1, "empty", true, false, {});  // index 5, no colour: does not count

    // The colour goes down to the leaves and then up again: with the leaves red and group 5
    // uncoloured, groups 2 and 1 and the root turn red too.
    project.SetGroupColor(2, red);
    EXPECT_EQ(project.FindGroup(3).color, red);
    EXPECT_EQ(project.FindGroup(2).color, red);
    EXPECT_EQ(project.FindGroup(1).color, red);
    EXPECT_EQ(project.groups.color, red);

    // Leaves 3 and 4 now disagree, so the groups above them lose their colour.
    project.SetGroupColor(4, blue);
    EXPECT_TRUE(project.FindGroup(2).color.empty());
    EXPECT_TRUE(project.FindGroup(1).color.empty());
    EXPECT_TRUE(project.groups.color.empty());

    // An empty plain group keeps its own colour and counts with it.
    project.SetGroupColor(3, blue);
    // Writing the field directly refreshes no parent, hence the explicit UpdateColors. Group 2 has
    // two blue leaves and stays blue, but group 1 now sees blue from 2 and red from 5 and ends up
    // without a colour.
    project.FindGroup(5).color = red;
    UpdateColors(project.groups);
    EXPECT_EQ(project.FindGroup(2).color, blue);
    EXPECT_TRUE(project.FindGroup(1).color.empty());
    EXPECT_EQ(project.FindGroup(5).color, red);
}

TEST(MoveGroupTest, RefusesImpossibleMovesAndChangesNothing) {
    Project project = SampleProject();
    const Project before = project;
    // Group 3 lies inside group 1, and the next case moves group 1 into itself. Either move would
    // cut the branch off from the root.
    EXPECT_EQ(ThrownMessage([&] { project.MoveGroup(1, 3, 0); }), "Cannot move a group to one of its subgroups.");
    EXPECT_EQ(ThrownMessage([&] { project.MoveGroup(1, 1, 0); }), "Cannot move a group to one of its subgroups.");
    EXPECT_EQ(ThrownMessage([&] { project.MoveGroup(3, 5, 0); }), "Cannot move a group to a scan.");
    // The root has no parent to be taken from, so it cannot be moved at all.
    EXPECT_EQ(ThrownMessage([&] { project.MoveGroup(0, 1, 0); }), "Cannot find parent of group with index 0.");
    EXPECT_EQ(ThrownMessage([&] { project.MoveGroup(3, 42, 0); }), "Cannot find group with index 42.");
    EXPECT_EQ(project, before);
}

TEST(MoveGroupTest, PositionsCountAfterTheGroupLeftItsOldPlace) {
    const struct {
        std::int32_t position;
        Indexes children;
    } cases[] = {{0, {6, 1, 5}}, {-5, {6, 1, 5}}, {1, {1, 6, 5}}, {2147483647, {1, 5, 6}}};
    for (const auto& c : cases) {
        Project project = SampleProject();
        // X gets index 6, one above the sample's largest, and starts below group 3, so the move
        // changes its parent.
        project.NewGroup(3, "X", true, false, {});
        project.MoveGroup(6, 0, c.position);
        EXPECT_EQ(ChildIndexes(project.groups), c.children) << c.position;
    }
    // Within one parent: A, X, C with X moved to position 2 gives A, C, X.
    Project project = SampleProject();
    project.NewGroup(0, "C", true, false, {});
    // C has index 6, so the children are 1, 5, 6. Taking out 5 leaves 1, 6, and position 2 is then
    // the end. Counted before the removal, position 2 would put 5 back in front of 6.
    project.MoveGroup(5, 0, 2);
    EXPECT_EQ(ChildIndexes(project.groups), (Indexes{1, 6, 5}));
}

TEST(SplitGroupTest, HandsTheChildrenToTheParentWithTheirWorldPoses) {
    Project project = SampleProject();
    const auto poses = ScanPoses(project);
    // Group 3 is no scan, so ScanPoses does not cover it and its pose is kept separately.
    const RigidTransform third = project.GroupToWorld(3);
    project.SplitGroup(1);
    // Children 2 and 3 go behind 5 in their old order instead of taking the place of group 1.
    // Their own transforms must take in that of group 1, or the poses checked next would shift.
    EXPECT_EQ(ChildIndexes(project.groups), (Indexes{5, 2, 3}));
    ExpectPosesKept(poses, project);
    EXPECT_TRUE(Near(project.GroupToWorld(3), third));
    EXPECT_EQ(ThrownMessage([&] { project.SplitGroup(2); }), "Cannot split a scan.");
    EXPECT_EQ(ThrownMessage([&] { project.SplitGroup(0); }), "Cannot find parent of group with index 0.");
}

TEST(FlattenGroupTest, KeepsOnlyTheUppermostScansInBreadthFirstOrder) {
    Project project = SampleProject();
    const auto poses = ScanPoses(project);
    project.FlattenGroup(0);
    // Scan group 5 is directly below the root, 2 is one level deeper and 4 two levels deeper,
    // which gives this order. The plain groups 1 and 3 are gone.
    EXPECT_EQ(ChildIndexes(project.groups), (Indexes{5, 2, 4}));
    for (const auto& child : project.groups.groups) {
        EXPECT_TRUE(child.IsScan());
    }
    ExpectPosesKept(poses, project);
    EXPECT_EQ(ThrownMessage([&] { project.FlattenGroup(2); }), "Cannot flatten a scan.");
    EXPECT_EQ(ThrownMessage([&] { project.FlattenGroup(42); }), "Cannot find group with index 42.");
}

TEST(RemoveTest, RemovedGroupsHandBackTheirUppermostScans) {
    Project project = SampleProject();
    // Puts scan 6 below scan group 5, so that one scan is nested in another.
    project.NewScan(5, 6, "", true, false, {});
    auto removed = project.RemoveGroup(5);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].scan, 5);
    // Scan 6 is not handed back on its own: it stays a child of the scan above it.
    EXPECT_EQ(removed[0].groups.size(), 1u);
    removed = project.RemoveGroup(1);
    // Scan 3 was inside plain group 3, which is dropped while its scan is returned.
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].scan, 2);
    EXPECT_EQ(removed[1].scan, 3);
    EXPECT_TRUE(project.groups.groups.empty());
    EXPECT_EQ(ThrownMessage([&] { project.RemoveGroup(1); }), "Cannot find parent of group with index 1.");

    Project other = SampleProject();
    EXPECT_FALSE(other.RemoveScan(0));
    EXPECT_FALSE(other.RemoveScan(9));
    EXPECT_TRUE(other.RemoveScan(3));
    // Only group 4, which held scan 3, is gone. Its parent, group 3, stays although it is now
    // empty.
    EXPECT_EQ(GroupIndexes(other), (Indexes{0, 1, 5, 2, 3}));
}

TEST(CopyGroupsTest, EnumeratedCopiesFollowTheirSource) {
    Project project = SampleProject();
    // With -1 as the fifth argument the copies stay beside their source; a group index there names
    // the target to copy into. Listing a source twice makes two copies.
    const auto pairs = project.CopyGroups(9, {5, 5}, "", true, -1, 0);
    // The pairs hold source and copy scan numbers, counted up from the given 9.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int32_t, std::int32_t>>{{5, 9}, {5, 10}}));
    EXPECT_EQ(ChildIndexes(project.groups), (Indexes{1, 5, 6, 7}));
    // With an empty suffix the numbers start at 2.
    EXPECT_EQ(project.FindGroup(6).name, "Scan-5-2");
    EXPECT_EQ(project.FindGroup(7).name, "Scan-5-3");
    EXPECT_EQ(project.FindGroup(7).scan, 10);
    EXPECT_EQ(project.FindGroup(7).rotation, project.FindGroup(5).rotation);
}

TEST(CopyGroupsTest, SuffixesFollowTheEnumerateRules) {
    // A number is added only when enumeration is on and a source is copied more than once. After a
    // suffix the numbers start at 1, and a single copy gets the bare suffix.
    const struct {
        Indexes sources;
        const char* suffix;
        bool enumerate;
        std::vector<std::string> names;
    } cases[] = {
        {{5}, " copy", false, {"Scan-5 copy"}},
        {{5}, " copy", true, {"Scan-5 copy"}},
        {{5, 5}, " copy", true, {"Scan-5 copy-1", "Scan-5 copy-2"}},
        {{5}, "", false, {"Scan-5"}},
    };
    for (const auto& c : cases) {
        Project project = SampleProject();
        project.CopyGroups(10, c.sources, c.suffix, c.enumerate, -1, 0);
        std::vector<std::string> names;
        for (const std::int32_t index : ChildIndexes(project.groups)) {
            // The sample's largest group index is 5, so higher ones belong to copies.
            if (index > 5) {
                names.push_back(project.FindGroup(index).name);
            }
        }
        EXPECT_EQ(names, c.names) << c.suffix;
    }
}

TEST(CopyGroupsTest, CopiesIntoATargetKeepWorldPosesAndRenumberInWalkOrder) {
    Project project = SampleProject();
    const auto pairs = project.CopyGroups(20, {3}, "*", false, 0, -1);
    // Group 3 itself has no scan; the pair reports scan 3 in its child, group 4.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int32_t, std::int32_t>>{{3, 20}}));
    EXPECT_EQ(ChildIndexes(project.groups), (Indexes{1, 5, 6}));
    // The copied branch is numbered parent first: group 3 becomes 6 and its child 4 becomes 7. The
    // suffix goes to both names.
    EXPECT_EQ(project.FindGroup(6).name, "Group-3*");
    EXPECT_EQ(project.FindGroup(7).name, "Scan-3*");
    // The source lies below group 1 and the copy below the root, so the copy's own transform must
    // make up for that of group 1.
    EXPECT_TRUE(Near(project.GroupToWorld(6), project.GroupToWorld(3)));
    EXPECT_TRUE(Near(project.GroupToWorld(7), project.GroupToWorld(4)));

    // A direct child of the target is copied right after itself.
    project.CopyGroups(30, {1}, "", false, 0, 0);
    // The largest index was 7, so the copy of group 1 is 8. It comes before 5 rather than at the
    // end.
    EXPECT_EQ(ChildIndexes(project.groups), (Indexes{1, 8, 5, 6}));
}

TEST(CopyGroupsTest, RefusesAFirstScanIndexInUseBeforeChangingAnything) {
    Project project = SampleProject();
    const Project before = project;
    const std::string message =
        "Cannot copy scans.  The copy scan index must be greater than all the current scan indexes.";
    // 5 is the sample's largest scan number, so the first one allowed is 6.
    EXPECT_EQ(ThrownMessage([&] { project.CopyGroups(5, {2}, "", true, -1, 0); }), message);
    // The number is checked even when there is nothing to copy.
    EXPECT_EQ(ThrownMessage([&] { project.CopyGroups(0, {}, "", true, -1, 0); }), message);
    EXPECT_EQ(project, before);
    // The root and an unknown index are skipped without an exception, and no pairs come back.
    EXPECT_TRUE(project.CopyGroups(6, {0, 42}, "", true, -1, 0).empty());
    EXPECT_EQ(GroupIndexes(project), GroupIndexes(before));
}

TEST(NestingTest, EditsRefuseTreesDeeperThanTheReaderAccepts) {
    Project project(1, "Deep");
    std::int32_t parent = 0;
    // Builds a single chain down to the deepest level allowed; parent ends up as its last group,
    // under which nothing more fits.
    for (int level = 0; level < maximumGroupDepth; ++level) {
        parent = project.NewGroup(parent, "", true, false, {}).index;
    }
    EXPECT_THROW(project.NewGroup(parent, "", true, false, {}), Kor::Exception);
    EXPECT_THROW(project.NewScan(parent, 1, "", true, false, {}), Kor::Exception);
    // The chain used the indexes up to parent, so side is parent + 1. The next line gives it a
    // child, making a branch two levels high.
    project.NewGroup(0, "side", true, false, {});
    project.NewGroup(parent + 1, "", true, false, {});
    // Group parent - 1 is one level above the limit, so side alone would fit there, but its child
    // would be one level too deep. The check has to measure the whole moved branch.
    EXPECT_THROW(project.MoveGroup(parent + 1, parent - 1, 0), Kor::Exception);
}

// Random sequences of structural edits: every scan keeps its world pose and every group
// index stays unique.
TEST(GroupEditPropertyTest, StructuralEditsKeepWorldPosesAndUniqueIndexes) {
    // The fixed seed makes a failing sequence repeatable.
    std::mt19937 random(20261212);
    for (int round = 0; round < 40; ++round) {
        Project project = SampleProject();
        // Must stay above the scan numbers in use, because CopyGroups refuses lower ones.
        std::int32_t nextScan = 10;
        std::uniform_real_distribution<double> angle(-3, 3);
        for (int step = 0; step < 30; ++step) {
            // Read anew at each step, since the last edit may have removed groups. The two picks
            // may be the same group, the root or a scan, so some edits are meant to be refused.
            const Indexes indexes = GroupIndexes(project);
            const std::int32_t a = indexes[random() % indexes.size()];
            const std::int32_t b = indexes[random() % indexes.size()];
            // Not const: copying and adding scans below enter the poses expected of the new scans.
            auto poses = ScanPoses(project);
            try {
                switch (random() % 6) {
                // The position runs from -1 to 2, which includes one before the start.
                case 0: project.MoveGroup(a, b, static_cast<std::int32_t>(random() % 4) - 1); break;
                case 1: project.SplitGroup(a); break;
                case 2: project.FlattenGroup(a); break;
                case 3: {
                    const auto pairs = project.CopyGroups(nextScan, {a, b}, "", true,
                                                          static_cast<std::int32_t>(b), -1);
                    for (const auto& [source, copy] : pairs) {
                        // A copy is expected exactly where its source stood before the edit.
                        poses[copy] = poses.at(source);
                        nextScan = std::max(nextScan, copy + 1);
                    }
                    break;
                }
                case 4: {
                    // The new group is empty, so setting its pose through the reference moves no
                    // scan. Later steps can put groups below it and then move, split or copy
                    // through a real rotation.
                    auto& group = project.NewGroup(a, "", true, false, {});
                    group.rotation = {angle(random), angle(random), angle(random)};
                    group.translation = {angle(random), angle(random), angle(random)};
                    break;
                }
                default: {
                    const auto& group = project.NewScan(a, nextScan, "", true, false, {});
                    poses[nextScan++] = project.GroupToWorld(group.index);
                    break;
                }
                }
            } catch (const Kor::Exception&) {
                // Refused edits (moving into a scan, splitting a scan, ...) change nothing.
            }
            // Reached after a refused edit too, which must have left the poses as they were.
            ExpectPosesKept(poses, project);
            const Indexes after = GroupIndexes(project);
            // A set drops repeated values, so equal sizes mean that no index occurs twice.
            ASSERT_EQ(std::set<std::int32_t>(after.begin(), after.end()).size(), after.size());
            std::set<std::int32_t> scans;
            for (Iterator<const Project::Group> group(project.groups); group; ++group) {
                if (group->IsScan()) {
                    // insert reports false in second when the scan number was already seen.
                    ASSERT_TRUE(scans.insert(group->scan).second);
                }
            }
            // ExpectPosesKept records failures without ending the test; stopping here keeps one
            // broken step from being reported again in up to 1200.
            if (HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
} // namespace Kor::Sorn
