/*
 * Answers questions about a project's group tree and turns it into descriptors; the queries here
 * leave the tree as it is. Lookups by group index run through the templates FindIn and FindParent,
 * which serve the const and the mutable overloads alike and walk breadth first, so the uppermost
 * match wins. World transforms and visibility come from climbing towards the root with one
 * FindParentGroup search per level. That climb goes by index and stops at zero or less, so it
 * needs unique indexes and a root of index 0.
 */
#include "Kor/Sorn/Workspace/Project.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Random.h"
#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

// Narrowing to float can round up: 2147483645 / 2147483648 is about 0.9999999986, whose nearest
// float is 1.0, so that case steps down to the largest float below one.
float UniformFloat() {
    const auto state = Random::Standard::engine();
    float value = static_cast<float>(static_cast<double>(state - 1) / 2147483648.0);
    if (value >= 1.0f) {
        value = std::nextafter(1.0f, 0.0f);
    }
    return value;
}

bool IsZero(const cv::Vec3d& vector) {
    return vector[0] == 0 && vector[1] == 0 && vector[2] == 0;
}

// Fields not set here keep the descriptor's defaults, which is how zero transforms and a plain
// group's scan are left out. Recurses once per tree level and fills each child in place.
void Copy(const Project::Group& group, Descriptors::Project::Group& descriptor) {
    descriptor.index = group.index;
    if (group.IsScan()) {
        descriptor.scan = group.scan;
    }
    descriptor.visible = group.visible;
    descriptor.collapsed = group.collapsed;
    descriptor.name = group.name;
    descriptor.color = group.color;
    if (!IsZero(group.rotation)) {
        descriptor.rotation = {group.rotation[0], group.rotation[1], group.rotation[2]};
    }
    if (!IsZero(group.translation)) {
        descriptor.translation = {group.translation[0], group.translation[1], group.translation[2]};
    }
    for (const auto& child : group.groups) {
        Copy(child, descriptor.groups.emplace_back());
    }
}

// Compares only children, so the start group itself is never the result. The iterator returned
// points into the parent's own list, ready for a splice or an erase.
template <typename GroupType, typename ParentType>
ParentType FindParent(std::int32_t index, GroupType& start) {
    for (Iterator<GroupType> group(start); group; ++group) {
        for (auto child = group->groups.begin(); child != group->groups.end(); ++child) {
            if (child->index == index) {
                return {&*group, child};
            }
        }
    }
    KOR_THROW("Cannot find parent of group with index " + std::to_string(index) + ".");
}

template <typename GroupType>
GroupType& FindIn(GroupType& root, std::int32_t index) {
    for (Iterator<GroupType> group(root); group; ++group) {
        if (group->index == index) {
            return *group;
        }
    }
    KOR_THROW("Cannot find group with index " + std::to_string(index) + ".");
}

} // namespace

Project::Group::Group(std::int32_t index, std::string name, bool visible, bool collapsed, std::vector<float> color)
    : index(index), name(name.empty() ? "Group-" + std::to_string(index) : std::move(name)), visible(visible),
      collapsed(collapsed), color(std::move(color)) {}

Project::Group::Group(std::int32_t index, std::int32_t scan, std::string name, bool visible, bool collapsed,
                      std::vector<float> color)
    : index(index), scan(scan), name(name.empty() ? "Scan-" + std::to_string(scan) : std::move(name)),
      visible(visible), collapsed(collapsed), color(std::move(color)) {}

// Converts hue, saturation and value to RGB: the hue circle is cut into six sectors of 60 degrees,
// and f is the way through the sector. With h = 90, s = 0.5 and v = 0.8, scaled is 1.5, so i = 1,
// f = 0.5, p = 0.4 and q = 0.6, giving {0.6, 0.8, 0.4, 1}.
std::vector<float> Project::Group::RandomColor() {
    const float u1 = UniformFloat();
    const float u2 = UniformFloat();
    const float u3 = UniformFloat();
    const float h = 360.0f * u1;
    const float s = 0.25f + 0.5f * u2;
    const float v = 0.75f + 0.25f * u3;
    if (s == 0.0f) {
        return {v, v, v, 1.0f};
    }
    const float scaled = h * (1.0f / 60.0f);
    const int i = static_cast<int>(std::floor(scaled));
    const float f = scaled - static_cast<float>(i);
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));
    switch (i) {
    case 0: return {v, t, p, 1.0f};
    case 1: return {q, v, p, 1.0f};
    case 2: return {p, v, t, 1.0f};
    case 3: return {p, q, v, 1.0f};
    case 4: return {t, p, v, 1.0f};
    // Takes sector 5, and also 6, which rounding can produce from a hue just under 360.
    default: return {v, p, q, 1.0f};
    }
}

Descriptors::Project::Group Project::Group::Descriptor() const {
    Descriptors::Project::Group descriptor;
    Copy(*this, descriptor);
    return descriptor;
}

Project::Project(std::int32_t index, std::string name) : index(index), name(std::move(name)) {}

Descriptors::Project Project::Descriptor() const {
    Descriptors::Project descriptor;
    descriptor.index = index;
    descriptor.name = name;
    Copy(groups, descriptor.groups);
    return descriptor;
}

Project::Group& Project::FindGroup(std::int32_t index) {
    return FindIn(groups, index);
}

const Project::Group& Project::FindGroup(std::int32_t index) const {
    return FindIn(groups, index);
}

const Project::Group& Project::FindScan(std::int32_t scan) const {
    // Plain groups carry scan 0, so a search for 0 would return one of them instead of failing.
    if (scan <= 0) {
        KOR_THROW("Cannot find scan with index " + std::to_string(scan) + ".  The scan index must be positive.");
    }
    for (Iterator<const Group> group(groups); group; ++group) {
        if (group->scan == scan) {
            return *group;
        }
    }
    KOR_THROW("Cannot find scan with index " + std::to_string(scan) + ".");
}

Project::Parent Project::FindParentGroup(std::int32_t index) {
    return FindParent<Group, Parent>(index, groups);
}

Project::ConstParent Project::FindParentGroup(std::int32_t index) const {
    return FindParent<const Group, ConstParent>(index, groups);
}

// A group contains itself. An unknown index throws, while an unknown other only gives false.
bool Project::GroupContains(std::int32_t index, std::int32_t other) const {
    for (Iterator<const Group> group(FindGroup(index)); group; ++group) {
        if (group->index == other) {
            return true;
        }
    }
    return false;
}

// Puts each ancestor's transform in front on the way up: without rotations, a group at x = 1
// inside a group at x = 10 gives 1, then 11. The root's own transform is left out, since the loop
// ends on reaching it.
RigidTransform Project::GroupToWorld(std::int32_t index) const {
    RigidTransform world;
    while (index > 0) {
        const auto [parent, group] = FindParentGroup(index);
        world = RigidTransform(group->rotation, group->translation).Apply(world);
        index = parent->index;
    }
    return world;
}

bool Project::IsGroupVisible(std::int32_t index) const {
    // For index 0 the loop does not run, so this check is the whole answer.
    if (!groups.visible) {
        return false;
    }
    while (index > 0) {
        const auto [parent, group] = FindParentGroup(index);
        if (!parent->visible || !group->visible) {
            return false;
        }
        index = parent->index;
    }
    return true;
}

std::string Project::NewName(const std::string& base) const {
    // Starting from zero makes the first name end in 1. Gaps are not filled: with 2 and 7 taken,
    // the next is 8.
    std::int32_t largest = 0;
    for (Iterator<const Group> group(groups); group; ++group) {
        largest = std::max(largest, NameIndex(group->name, base));
    }
    if (largest == std::numeric_limits<std::int32_t>::max()) {
        KOR_THROW("Cannot find a new name after " + base + std::to_string(largest) + ".");
    }
    return base + std::to_string(largest + 1);
}

// The set drops repeated indexes; the map, keyed by scan, drops scans reached through overlapping
// groups and puts the rest in ascending order. If group 7 lies below group 3, asking for both
// lists its scans once. An unknown index throws.
std::vector<Project::Group> Project::ListScans(const std::vector<std::int32_t>& groupIndexes, bool visibleOnly) const {
    const std::set<std::int32_t> indexes(groupIndexes.begin(), groupIndexes.end());
    std::map<std::int32_t, const Group*> scans;
    for (const std::int32_t index : indexes) {
        for (Iterator<const Group> group(FindGroup(index)); group; ++group) {
            if (group->IsScan()) {
                scans.emplace(group->scan, &*group);
            }
        }
    }
    std::vector<Group> result;
    for (const auto& [scan, group] : scans) {
        // Visibility is judged up to the root, beyond the groups asked for. Each copy brings the
        // subtree below the scan along.
        if (!visibleOnly || IsGroupVisible(group->index)) {
            result.push_back(*group);
        }
    }
    return result;
}

std::vector<Project::Group> Project::ListScans(const Settings::ScanSelection& selection) const {
    switch (selection.mode) {
    case Settings::ScanSelection::selected: return ListScans(selection.groups, false);
    case Settings::ScanSelection::visible: return ListScans(std::vector<std::int32_t>{0}, true);
    case Settings::ScanSelection::all: return ListScans(std::vector<std::int32_t>{0}, false);
    }
    KOR_THROW("Unhandled scan selection mode [" + std::to_string(static_cast<std::int32_t>(selection.mode)) + "].");
}

bool operator==(const Project::Group& left, const Project::Group& right) {
    if (left.index != right.index || left.scan != right.scan || left.groups.size() != right.groups.size()) {
        return false;
    }
    // The equal sizes checked above keep this iterator inside the right list. Children are
    // compared in order, so the same groups reordered are unequal.
    auto rightChild = right.groups.begin();
    for (const auto& leftChild : left.groups) {
        if (!(leftChild == *rightChild++)) {
            return false;
        }
    }
    if (left.name != right.name || !SameColor(left.color, right.color) || left.visible != right.visible ||
        left.collapsed != right.collapsed) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!(left.rotation[i] == right.rotation[i]) || !(left.translation[i] == right.translation[i])) {
            return false;
        }
    }
    return true;
}

bool operator!=(const Project::Group& left, const Project::Group& right) {
    return !(left == right);
}

bool operator==(const Project& left, const Project& right) {
    return left.index == right.index && left.name == right.name && left.groups == right.groups;
}

bool operator!=(const Project& left, const Project& right) {
    return !(left == right);
}

} // namespace Kor::Sorn
