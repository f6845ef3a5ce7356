#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "Kor/Core/Json.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Sorn {

// A named collection of scans arranged in a tree of groups. A plain value: its owner serialises
// every access. Every lookup walks the tree, so the tree is the only record and an edit needs no
// further upkeep.
class Project {
public:
    // One node of the tree: a scan group (scan 1 or more) or a plain group that gathers others.
    // Its transform is relative to its parent; it owns its children.
    class Group {
    public:
        Group() = default;
        // A plain group; an empty name becomes "Group-<index>".
        Group(std::int32_t index, std::string name, bool visible, bool collapsed, std::vector<float> color);
        // A scan group with the given colour; an empty name becomes "Scan-<scan>".
        Group(std::int32_t index, std::int32_t scan, std::string name, bool visible, bool collapsed,
              std::vector<float> color);

        // Opaque, fairly light colour of medium saturation from the thread's generator.
        static std::vector<float> RandomColor();

        Descriptors::Project::Group Descriptor() const;
        bool IsScan() const { return scan >= 1; }

        std::int32_t index = 0;
        std::int32_t scan = 0;
        std::string name;
        bool visible = true;
        bool collapsed = false;
        std::vector<float> color;
        cv::Vec3d rotation{0, 0, 0};
        cv::Vec3d translation{0, 0, 0};
        std::list<Group> groups;
    };

    using Children = std::list<Group>;
    // A group's parent and the group's place in the parent's child list.
    using Parent = std::pair<Group*, Children::iterator>;
    using ConstParent = std::pair<const Group*, Children::const_iterator>;

    Project() = default;
    Project(std::int32_t index, std::string name);

    Descriptors::Project Descriptor() const;

    // Queries; none changes the tree.
    Group& FindGroup(std::int32_t index);
    const Group& FindGroup(std::int32_t index) const;
    const Group& FindScan(std::int32_t scan) const;
    Parent FindParentGroup(std::int32_t index);
    ConstParent FindParentGroup(std::int32_t index) const;
    bool GroupContains(std::int32_t index, std::int32_t other) const;
    RigidTransform GroupToWorld(std::int32_t index) const;
    bool IsGroupVisible(std::int32_t index) const;
    std::string NewName(const std::string& base) const;
    // Copies of the scan groups in or below the groups, in ascending scan index.
    std::vector<Group> ListScans(const std::vector<std::int32_t>& groupIndexes, bool visibleOnly) const;
    std::vector<Group> ListScans(const Settings::ScanSelection& selection) const;

    // Edits; each checks its arguments first, so a failing edit changes nothing.
    Group& NewScan(std::int32_t parent, std::int32_t scan, const std::string& name, bool visible, bool collapsed,
                   const std::vector<float>& color);
    Group& NewGroup(std::int32_t parent, const std::string& name, bool visible, bool collapsed,
                    const std::vector<float>& color);
    void SetGroupName(std::int32_t index, const std::string& name);
    void SetGroupVisible(std::int32_t index, bool visible);
    void SetGroupCollapsed(std::int32_t index, bool collapsed);
    void SetGroupRotation(std::int32_t index, const cv::Vec3d& rotation);
    void SetGroupTranslation(std::int32_t index, const cv::Vec3d& translation);
    void SetGroupTransform(std::int32_t index, const cv::Vec3d& rotation, const cv::Vec3d& translation);
    // Applies the transform in the parent's coordinates.
    void TransformGroup(std::int32_t index, const RigidTransform& transform);
    void SetGroupColor(std::int32_t index, const std::vector<float>& color);
    // Keeps the world transform of the moved subtree.
    void MoveGroup(std::int32_t index, std::int32_t parent, std::int32_t position);
    // Replaces a plain group by its children in its parent.
    void SplitGroup(std::int32_t index);
    // Leaves only the uppermost scan groups of the subtree, directly below the group.
    void FlattenGroup(std::int32_t index);
    // Pairs of (source scan, copied scan), one per scan group created.
    std::vector<std::pair<std::int32_t, std::int32_t>> CopyGroups(std::int32_t firstScan,
                                                                  const std::vector<std::int32_t>& sources,
                                                                  const std::string& suffix, bool enumerate,
                                                                  std::int32_t target, std::int32_t position);
    // The scan groups that left the tree.
    std::vector<Group> RemoveGroup(std::int32_t index);
    bool RemoveScan(std::int32_t scan);

    // Repairs of a tree read from outside; each returns how many groups it changed.
    std::int32_t ReplaceDuplicateGroupIndexes();
    std::int32_t RemoveDuplicateScans();

    std::int32_t index = 0;
    std::string name;
    Group groups;  // the root group
};

bool operator==(const Project::Group& left, const Project::Group& right);
bool operator!=(const Project::Group& left, const Project::Group& right);
bool operator==(const Project& left, const Project& right);
bool operator!=(const Project& left, const Project& right);

// The project file form: sparse objects whose keys are left out at their defaults.
void to_json(json& target, const Project::Group& group);
void to_json(json& target, const Project& project);
// Reading refuses trees nested deeper than this many levels below the root.
constexpr int maximumGroupDepth = 1000;
void from_json(const json& source, Project::Group& group);
void from_json(const json& source, Project& project);

// Gives every inner group the colour that all coloured groups without children below it share,
// and no colour when there is none or when they differ.
void UpdateColors(Project::Group& group);
// Same length and every component equal as floats; a NaN component is never equal.
bool SameColor(const std::vector<float>& left, const std::vector<float>& right);

} // namespace Kor::Sorn
