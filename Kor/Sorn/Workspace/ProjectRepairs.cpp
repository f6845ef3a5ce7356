/*
 * Repairs a project's group tree in place: one method gives repeated group indexes fresh numbers,
 * the other drops repeated scans. Each walks the tree with a set of the values seen so far, keeps
 * the first holder of a value and returns how many groups it changed or removed.
 */
#include <limits>
#include <set>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Iterator.h"
#include "Kor/Sorn/Workspace/Project.h"

namespace Kor::Sorn {

std::int32_t Project::ReplaceDuplicateGroupIndexes() {
    std::int32_t largest = 0;
    // The maximum is taken over the whole tree first, so a fresh number cannot clash with a group
    // further on: indexes 1, 2, 2, 5, 1 become 1, 2, 6, 5, 7.
    for (Iterator<const Group> group(groups); group; ++group) {
        largest = std::max(largest, group->index);
    }
    std::set<std::int32_t> seen;
    std::int32_t renumbered = 0;
    for (Iterator<Group> group(groups); group; ++group) {
        if (seen.insert(group->index).second) {
            continue;
        }
        LOG(WARNING) << "Found duplicate group index " << group->index << " in project: " << json(groups).dump();
        // Checked before the increment, which would otherwise overflow a signed integer.
        if (largest == std::numeric_limits<std::int32_t>::max()) {
            KOR_THROW("Cannot renumber group with index " + std::to_string(group->index) +
                      ".  The project has no free group index left.");
        }
        group->index = ++largest;
        ++renumbered;
    }
    return renumbered;
}

std::int32_t Project::RemoveDuplicateScans() {
    std::set<std::int32_t> seen;
    std::int32_t removed = 0;
    // The walk takes a group's children only when it moves past the group, so the children
    // removed here are never visited.
    for (Iterator<Group> parent(groups); parent; ++parent) {
        for (auto child = parent->groups.begin(); child != parent->groups.end();) {
            // Groups that are not scans never enter the set.
            if (!child->IsScan() || seen.insert(child->scan).second) {
                ++child;
                continue;
            }
            LOG(WARNING) << "Found duplicate scan index " << child->scan << " in project: " << json(groups).dump();
            child = parent->groups.erase(child);
            ++removed;
        }
    }
    if (removed > 0) {
        UpdateColors(groups);
    }
    return removed;
}

} // namespace Kor::Sorn
