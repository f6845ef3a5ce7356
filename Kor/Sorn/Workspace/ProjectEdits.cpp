/*
 * Edits a project's group tree: groups are looked up, new transforms are worked out from the tree
 * as it stands, and then list nodes are relinked. Splicing moves a node without copying it, so
 * pointers and iterators to groups stay valid across the steps of an edit. New groups are numbered
 * above the largest index in use. MoveGroup, CopyGroups, SetGroupColor and the two removals finish
 * a change with UpdateColors on the root, because inner groups take their colours from what lies
 * below them.
 */
#include <cmath>
#include <iterator>
#include <limits>
#include <map>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/Project.h"

namespace Kor::Sorn {

namespace {

using Group = Project::Group;

// Throws on NaN and infinity; an empty list passes, so a colour may be empty.
template <typename Values>
void RequireFinite(const Values& values, const std::string& what, std::int32_t index) {
    for (const auto value : values) {
        if (!std::isfinite(value)) {
            KOR_THROW("Cannot set the " + what + " of group with index " + std::to_string(index) +
                      ".  Its values must be finite numbers.");
        }
    }
}

void RequireFinite(const cv::Vec3d& vector, const std::string& what, std::int32_t index) {
    // Passing a std::vector selects the template; passing the cv::Vec3d on as it is would call
    // this overload again without end.
    RequireFinite(std::vector<double>(vector.val, vector.val + 3), what, index);
}

void SetTransform(Group& group, const RigidTransform& transform) {
    // Both parts are checked before either is written, so a throw leaves the group as it was.
    const cv::Vec3d rotation = RotationVector(transform.rotation);
    RequireFinite(rotation, "rotation", group.index);
    RequireFinite(transform.translation, "translation", group.index);
    group.rotation = rotation;
    group.translation = transform.translation;
}

RigidTransform OwnTransform(const Group& group) {
    return RigidTransform(group.rotation, group.translation);
}

// Counts the root and never falls below 0. With 1, 2 and 9 in use the next group gets 10, so gaps
// are not reused.
std::int32_t LargestIndex(const Group& root) {
    std::int32_t largest = 0;
    for (Iterator<const Group> group(root); group; ++group) {
        largest = std::max(largest, group->index);
    }
    return largest;
}

std::int32_t NextIndex(std::int32_t largest) {
    if (largest == std::numeric_limits<std::int32_t>::max()) {
        KOR_THROW("Cannot add a group.  The project has no free group index left.");
    }
    return largest + 1;
}

// Levels below the root at which the group stands (the root's children are at level 1), found
// in one walk level by level.
int Depth(const Project& project, std::int32_t index) {
    int depth = 0;
    std::vector<const Group*> level{&project.groups};
    while (!level.empty()) {
        std::vector<const Group*> next;
        for (const Group* member : level) {
            if (member->index == index) {
                return depth;
            }
            for (const auto& child : member->groups) {
                next.push_back(&child);
            }
        }
        level.swap(next);
        ++depth;
    }
    KOR_THROW("Cannot find group with index " + std::to_string(index) + ".");
}

// Levels of the subtree, the group itself counting as one.
int Height(const Group& group) {
    int height = 0;
    std::vector<const Group*> level{&group};
    while (!level.empty()) {
        ++height;
        std::vector<const Group*> next;
        for (const Group* member : level) {
            for (const auto& child : member->groups) {
                next.push_back(&child);
            }
        }
        level.swap(next);
    }
    return height;
}

// Refuses trees that the project file reader would refuse.
void RequireDepth(int depth) {
    if (depth > maximumGroupDepth) {
        KOR_THROW("Cannot nest groups deeper than " + std::to_string(maximumGroupDepth) + " levels.");
    }
}

// The uppermost scan groups below a group, in breadth-first order, with their parents.
std::vector<Project::Parent> UppermostScans(Group& group) {
    std::vector<Project::Parent> scans;
    std::vector<Group*> plainGroups{&group};
    // The vector grows while it is walked, so it is indexed: a push_back may move its storage,
    // while the groups it points to stay put. Scans are not entered, so a scan below another scan
    // stays with it.
    for (std::size_t position = 0; position < plainGroups.size(); ++position) {
        Group* parent = plainGroups[position];
        for (auto child = parent->groups.begin(); child != parent->groups.end(); ++child) {
            if (child->IsScan()) {
                scans.emplace_back(parent, child);
            } else {
                plainGroups.push_back(&*child);
            }
        }
    }
    return scans;
}

} // namespace

Group& Project::NewScan(std::int32_t parent, std::int32_t scan, const std::string& name, bool visible,
                        bool collapsed, const std::vector<float>& /*color*/) {
    const std::int32_t index = NextIndex(LargestIndex(groups));
    Group& parentGroup = FindGroup(parent);
    if (scan < 1) {
        KOR_THROW("Cannot add scan with index " + std::to_string(scan) + ".  The scan index must be positive.");
    }
    for (Iterator<const Group> group(groups); group; ++group) {
        if (group->scan == scan) {
            KOR_THROW("Cannot add scan with index " + std::to_string(scan) + ".  The scan is already in the project.");
        }
    }
    // A parent at level 999 may still take a child, one at level 1000 may not.
    RequireDepth(Depth(*this, parent) + 1);
    // Every new scan gets a colour of its own, whatever the caller passes.
    parentGroup.groups.emplace_back(index, scan, name, visible, collapsed, Group::RandomColor());
    return parentGroup.groups.back();
}

Group& Project::NewGroup(std::int32_t parent, const std::string& name, bool visible, bool collapsed,
                         const std::vector<float>& color) {
    const std::int32_t largest = LargestIndex(groups);
    Group& parentGroup = FindGroup(parent);
    const std::int32_t index = NextIndex(largest);
    RequireFinite(color, "colour", index);
    RequireDepth(Depth(*this, parent) + 1);
    parentGroup.groups.emplace_back(index, name, visible, collapsed, color);
    return parentGroup.groups.back();
}

void Project::SetGroupName(std::int32_t index, const std::string& name) {
    FindGroup(index).name = name;
}

void Project::SetGroupVisible(std::int32_t index, bool visible) {
    FindGroup(index).visible = visible;
}

void Project::SetGroupCollapsed(std::int32_t index, bool collapsed) {
    FindGroup(index).collapsed = collapsed;
}

void Project::SetGroupRotation(std::int32_t index, const cv::Vec3d& rotation) {
    Group& group = FindGroup(index);
    RequireFinite(rotation, "rotation", index);
    group.rotation = rotation;
}

void Project::SetGroupTranslation(std::int32_t index, const cv::Vec3d& translation) {
    Group& group = FindGroup(index);
    RequireFinite(translation, "translation", index);
    group.translation = translation;
}

void Project::SetGroupTransform(std::int32_t index, const cv::Vec3d& rotation, const cv::Vec3d& translation) {
    Group& group = FindGroup(index);
    RequireFinite(rotation, "rotation", index);
    RequireFinite(translation, "translation", index);
    group.rotation = rotation;
    group.translation = translation;
}

// The group's own transform acts first and the given one after it: a group at x = 1 given a
// quarter turn about z swings round the parent's origin to y = 1.
void Project::TransformGroup(std::int32_t index, const RigidTransform& transform) {
    Group& group = FindGroup(index);
    SetTransform(group, transform.Apply(OwnTransform(group)));
}

void Project::SetGroupColor(std::int32_t index, const std::vector<float>& color) {
    Group& group = FindGroup(index);
    RequireFinite(color, "colour", index);
    // The whole subtree is painted because UpdateColors takes an inner group's colour from the
    // groups without children below it; painting the group alone would be undone there.
    for (Iterator<Group> member(group); member; ++member) {
        member->color = color;
    }
    UpdateColors(groups);
}

void Project::MoveGroup(std::int32_t index, std::int32_t parent, std::int32_t position) {
    const auto [oldParent, place] = FindParentGroup(index);
    // The walk starts at the group itself, so it cannot become its own parent either. Without this
    // check the subtree would be spliced into itself and cut off from the tree.
    for (Iterator<const Group> member(*place); member; ++member) {
        if (member->index == parent) {
            KOR_THROW("Cannot move a group to one of its subgroups.");
        }
    }
    Group& newParent = FindGroup(parent);
    if (newParent.IsScan()) {
        KOR_THROW("Cannot move a group to a scan.");
    }
    // The parent's level plus the subtree's height is the deepest level after the move: a parent
    // at level 2 and a subtree of 3 levels reach level 5.
    RequireDepth(Depth(*this, parent) + Height(*place));
    // Worked out before the tree changes, as GroupToWorld climbs the current parents. Without
    // rotations, a parent at x = 10 and a group at x = 12 in the world give a translation of 2.
    const RigidTransform relative = GroupToWorld(parent).Invert().Apply(GroupToWorld(index));
    const cv::Vec3d rotation = RotationVector(relative.rotation);
    RequireFinite(rotation, "rotation", index);
    RequireFinite(relative.translation, "translation", index);

    // Taking the group out first makes position count the siblings without it: moving A of A, B, C
    // to position 1 under the same parent gives B, A, C. Zero or less puts it first, the list's
    // size or more puts it last.
    Children moving;
    moving.splice(moving.begin(), oldParent->groups, place);
    Group& group = moving.front();
    group.rotation = rotation;
    group.translation = relative.translation;
    auto insertion = newParent.groups.end();
    if (position <= 0) {
        insertion = newParent.groups.begin();
    } else if (static_cast<std::size_t>(position) < newParent.groups.size()) {
        insertion = std::next(newParent.groups.begin(), position);
    }
    newParent.groups.splice(insertion, moving);
    UpdateColors(groups);
}

void Project::SplitGroup(std::int32_t index) {
    const auto [parent, place] = FindParentGroup(index);
    if (place->IsScan()) {
        KOR_THROW("Cannot split a scan.");
    }
    // Each child gets the removed group's transform in front of its own, which keeps its place in
    // the world.
    const RigidTransform own = OwnTransform(*place);
    std::vector<RigidTransform> childTransforms;
    for (const auto& child : place->groups) {
        childTransforms.push_back(own.Apply(OwnTransform(child)));
    }
    Children removed;
    removed.splice(removed.begin(), parent->groups, place);
    auto transform = childTransforms.begin();
    for (auto& child : removed.front().groups) {
        SetTransform(child, *transform++);
    }
    // The children go to the end of the parent's list in their old order, not to the place of the
    // removed group.
    parent->groups.splice(parent->groups.end(), removed.front().groups);
}

void Project::FlattenGroup(std::int32_t index) {
    Group& group = FindGroup(index);
    if (group.IsScan()) {
        KOR_THROW("Cannot flatten a scan.");
    }
    // World transforms are gathered while the scans still hang below their old parents; once they
    // are spliced out, GroupToWorld could no longer find them.
    const RigidTransform inverseWorld = GroupToWorld(index).Invert();
    const auto scans = UppermostScans(group);
    std::vector<RigidTransform> transforms;
    for (const auto& [parent, scan] : scans) {
        transforms.push_back(inverseWorld.Apply(GroupToWorld(scan->index)));
    }
    Children collected;
    for (const auto& [parent, scan] : scans) {
        collected.splice(collected.end(), parent->groups, scan);
    }
    auto transform = transforms.begin();
    for (auto& scan : collected) {
        SetTransform(scan, *transform++);
    }
    // Frees the groups left behind; the scans are held in collected, their own subtrees with them.
    group.groups.clear();
    group.groups.splice(group.groups.end(), collected);
}

std::vector<std::pair<std::int32_t, std::int32_t>> Project::CopyGroups(std::int32_t firstScan,
                                                                       const std::vector<std::int32_t>& sources,
                                                                       const std::string& suffix, bool enumerate,
                                                                       std::int32_t target, std::int32_t position) {
    // One record per source index: how often it was asked for, where its copies go and a snapshot
    // of its subtree. Copies are made from the snapshot, so a source nested in another, or a
    // target inside a source, never picks up groups added by this call.
    struct Source {
        Group* source = nullptr;
        Group* parent = nullptr;
        Children::iterator insertion;
        int count = 0;
        Group copy;
    };
    std::map<std::int32_t, Source> records;
    for (const std::int32_t source : sources) {
        // Indexes below 1 are ignored. Sources 4, 4 and 7 ask for two copies of 4 and one of 7.
        if (source >= 1) {
            ++records[source].count;
        }
    }
    std::int64_t largest = 0;
    Group* targetGroup = nullptr;
    for (Iterator<Group> group(groups); group; ++group) {
        // Plain groups are compared too, with their scan of 0, so a firstScan of 0 or less also
        // fails.
        if (group->scan >= firstScan) {
            KOR_THROW("Cannot copy scans.  The copy scan index must be greater than all the current scan indexes.");
        }
        largest = std::max<std::int64_t>(largest, group->index);
        // A target that is a scan or does not exist leaves this null, and each copy then goes
        // right after its source.
        if (!group->IsScan() && group->index == target && targetGroup == nullptr) {
            targetGroup = &*group;
        }
        for (auto child = group->groups.begin(); child != group->groups.end(); ++child) {
            const auto record = records.find(child->index);
            if (record != records.end()) {
                record->second.source = &*child;
                record->second.parent = &*group;
                record->second.insertion = std::next(child);
                record->second.copy = *child;
            }
        }
    }
    // Check every limit before the tree changes.
    std::int64_t newGroups = 0;
    std::int64_t newScans = 0;
    for (auto& [index, record] : records) {
        if (record.source == nullptr) {
            continue;
        }
        for (Iterator<const Group> member(record.copy); member; ++member) {
            newGroups += record.count;
            newScans += member->IsScan() ? record.count : 0;
        }
        // Beside its source a copy keeps the level and the relative transform; under another
        // parent the depth must be checked and the transform changed to keep the world place. Only
        // the snapshot is written, so a throw here leaves the tree unchanged.
        if (targetGroup != nullptr && record.parent != targetGroup) {
            RequireDepth(Depth(*this, targetGroup->index) + Height(record.copy));
            SetTransform(record.copy, GroupToWorld(targetGroup->index).Invert().Apply(GroupToWorld(index)));
        }
    }
    // The sums are 64-bit so that they cannot wrap. Scans run from firstScan to firstScan +
    // newScans - 1: three scans from 10 end at 12.
    if (largest + newGroups > std::numeric_limits<std::int32_t>::max() ||
        firstScan + newScans - 1 > std::numeric_limits<std::int32_t>::max()) {
        KOR_THROW("Cannot copy groups.  The project has no free group or scan index left.");
    }
    if (targetGroup != nullptr) {
        auto targetInsertion = targetGroup->groups.end();
        // Unlike in MoveGroup, a negative position means the end.
        if (position >= 0 && static_cast<std::size_t>(position) < targetGroup->groups.size()) {
            targetInsertion = std::next(targetGroup->groups.begin(), position);
        }
        for (auto& [index, record] : records) {
            if (record.source != nullptr && record.parent != targetGroup) {
                record.parent = targetGroup;
                record.insertion = targetInsertion;
            }
        }
    }

    std::vector<std::pair<std::int32_t, std::int32_t>> copied;
    std::int32_t nextScan = firstScan;
    // Copies are made in ascending source index, whatever the order of the request. Those sharing
    // an insertion point go in before the same node, so they stand in the order made.
    for (auto& [index, record] : records) {
        if (record.source == nullptr) {
            continue;
        }
        for (int k = 1; k <= record.count; ++k) {
            Group copy = record.copy;
            std::string nameSuffix = suffix;
            // Without a suffix the source counts as the first, so two copies of Wall are Wall-2
            // and Wall-3. With the suffix -new they are Wall-new-1 and Wall-new-2, and a single
            // one is Wall-new.
            if (enumerate && suffix.empty()) {
                nameSuffix = "-" + std::to_string(k + 1);
            } else if (enumerate && record.count > 1) {
                nameSuffix = suffix + "-" + std::to_string(k);
            }
            for (Iterator<Group> member(copy); member; ++member) {
                member->index = static_cast<std::int32_t>(++largest);
                member->name += nameSuffix;
                if (member->IsScan()) {
                    // The pair is noted before the source's scan index is overwritten.
                    copied.emplace_back(member->scan, nextScan);
                    member->scan = nextScan++;
                }
            }
            record.parent->groups.insert(record.insertion, std::move(copy));
        }
    }
    UpdateColors(groups);
    return copied;
}

std::vector<Group> Project::RemoveGroup(std::int32_t index) {
    const auto [parent, place] = FindParentGroup(index);
    Children removed;
    removed.splice(removed.begin(), parent->groups, place);
    std::vector<Group> scans;
    // Only scans are handed back, each with its own subtree and the transform relative to its
    // former parent; the plain groups are freed with the local list.
    if (removed.front().IsScan()) {
        scans.push_back(std::move(removed.front()));
    } else {
        for (const auto& [scanParent, scan] : UppermostScans(removed.front())) {
            scans.push_back(std::move(*scan));
        }
    }
    UpdateColors(groups);
    return scans;
}

bool Project::RemoveScan(std::int32_t scan) {
    // Plain groups carry scan 0, so a search for 0 would erase one of them.
    if (scan <= 0) {
        return false;
    }
    for (Iterator<Group> group(groups); group; ++group) {
        for (auto child = group->groups.begin(); child != group->groups.end(); ++child) {
            if (child->scan == scan) {
                // Frees the scan's whole subtree and invalidates child, so the walk has to end
                // here.
                group->groups.erase(child);
                UpdateColors(groups);
                return true;
            }
        }
    }
    return false;
}

} // namespace Kor::Sorn
