/*
 * Builds one small project tree for tests and reads such trees back as flat lists and maps that a
 * single expectation can compare. SampleProject makes the tree; the walks over whole projects go
 * through Iterator, level by level, while ChildIndexes looks one level down only.
 */
#include "ProjectSamples.h"

#include <cmath>
#include <map>

#include "Kor/Sorn/Workspace/Iterator.h"

namespace Kor::Testing {

Sorn::Project SampleProject() {
    Sorn::Project project(1, "Sample");
    // The first argument is the parent's group index. Groups are numbered as they are made, so the
    // order of these calls fixes the indexes 1 to 5 that tests rely on. Each reference is finished
    // with before the next group is added.
    auto& first = project.NewGroup(0, "", true, false, {});
    first.rotation = {0, 0, 0.3};
    first.translation = {1, 0, 0};
    auto& scan2 = project.NewScan(1, 2, "", true, false, {});
    scan2.translation = {0, 1, 0};
    auto& third = project.NewGroup(1, "", true, false, {});
    third.rotation = {0.2, 0, 0};
    third.translation = {0, 0, 2};
    project.NewScan(3, 3, "", true, false, {});
    auto& scan5 = project.NewScan(0, 5, "", true, false, {});
    scan5.rotation = {0, 0.5, 0};
    Sorn::UpdateColors(project.groups);
    return project;
}

bool Near(const RigidTransform& left, const RigidTransform& right, double tolerance) {
    for (int i = 0; i < 9; ++i) {
        // Written as a negated <= so that a NaN on either side counts as a difference; a plain >
        // would let it pass.
        if (!(std::abs(left.rotation.val[i] - right.rotation.val[i]) <= tolerance)) {
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (!(std::abs(left.translation[i] - right.translation[i]) <= tolerance)) {
            return false;
        }
    }
    return true;
}

std::map<std::int32_t, RigidTransform> ScanPoses(const Sorn::Project& project) {
    std::map<std::int32_t, RigidTransform> poses;
    for (Sorn::Iterator<const Sorn::Project::Group> group(project.groups); group; ++group) {
        if (group->IsScan()) {
            // Should two groups hold the same scan, the one later in the walk wins.
            poses[group->scan] = project.GroupToWorld(group->index);
        }
    }
    return poses;
}

std::vector<std::int32_t> GroupIndexes(const Sorn::Project& project) {
    std::vector<std::int32_t> indexes;
    for (Sorn::Iterator<const Sorn::Project::Group> group(project.groups); group; ++group) {
        indexes.push_back(group->index);
    }
    return indexes;
}

std::vector<std::int32_t> ChildIndexes(const Sorn::Project::Group& group) {
    std::vector<std::int32_t> indexes;
    for (const auto& child : group.groups) {
        indexes.push_back(child.index);
    }
    return indexes;
}

} // namespace Kor::Testing
