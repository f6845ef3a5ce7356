/*
 * Turns client requests on the group tree into undoable edits. Input checks, where a handler has
 * them, run first; the change itself is a function handed to Edit, whose result decides what
 * follows. True has the change recorded, false adds nothing to the history, and an exception
 * brings the earlier tree back.
 */
#include <limits>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/FailureLog.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/NewGroup.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"

namespace Kor::Sorn {

namespace {

template <typename T>
std::string ListText(const std::vector<T>& values) {
    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text << (i > 0 ? ", " : "") << values[i];
    }
    text << "]";
    return text.str();
}

// The three values of a rotation vector or translation, or zero when the list has another length.
cv::Vec3d ThreeValues(const std::vector<double>& values) {
    return values.size() == 3 ? cv::Vec3d(values[0], values[1], values[2]) : cv::Vec3d(0, 0, 0);
}

// Applies the members that the request holds; true when it held any.
bool ApplyGroupSettings(Project& project, const Settings::Group& request) {
    const std::string prefix = "Group-" + std::to_string(request.index);
    // The setters run one after another, so one that throws leaves the request half applied; Edit
    // then puts the snapshot back and none of it stays.
    bool applied = false;
    if (request.name) {
        LOG(INFO) << prefix << " set name: " << EscapedControls(*request.name);
        project.SetGroupName(request.index, *request.name);
        applied = true;
    }
    // An empty list counts as no colour sent, so a request cannot clear a colour this way.
    if (!request.color.empty()) {
        LOG(INFO) << prefix << " set color: " << ListText(request.color);
        project.SetGroupColor(request.index, request.color);
        applied = true;
    }
    if (request.visible) {
        LOG(INFO) << prefix << " set visible: " << (*request.visible ? 1 : 0);
        project.SetGroupVisible(request.index, *request.visible);
        applied = true;
    }
    if (request.collapsed) {
        LOG(INFO) << prefix << " set collapsed: " << (*request.collapsed ? 1 : 0);
        project.SetGroupCollapsed(request.index, *request.collapsed);
        applied = true;
    }
    // A list of another length is passed over: with two values and nothing else in the request,
    // the result is false and no undo step is made.
    if (request.rotation.size() == 3) {
        LOG(INFO) << prefix << ListText(request.rotation);
        project.SetGroupRotation(request.index, ThreeValues(request.rotation));
        applied = true;
    }
    if (request.translation.size() == 3) {
        LOG(INFO) << prefix << ListText(request.translation);
        project.SetGroupTranslation(request.index, ThreeValues(request.translation));
        applied = true;
    }
    return applied;
}

} // namespace

void OpenProject::SetGroup(WebSocket::Task& task, const Settings::Group& request) {
    if (request.name) {
        CheckName(*request.name, "group");
    }
    CheckColor(request.color);
    Edit(task, [&] { return ApplyGroupSettings(project, request); });
}

void OpenProject::NewGroup(WebSocket::Task& task, const std::optional<Settings::NewGroup>& given) {
    // A task without input still makes a group: under the root (0), visible and not collapsed.
    const auto request = given.value_or(Settings::NewGroup{});
    if (request.baseName) {
        CheckName(*request.baseName, "group");
    }
    CheckColor(request.color);
    Edit(task, [&] {
        const auto name = project.NewName(request.baseName.value_or("Group "));
        project.NewGroup(request.parentIndex.value_or(0), name, request.visible.value_or(true),
                         request.collapsed.value_or(false), request.color);
        return true;
    });
}

void OpenProject::MoveGroup(WebSocket::Task& task, const Settings::GroupIndexes& move) {
    const auto& values = move.values;
    // Fewer than two indexes throw here, before the tree is touched.
    const std::int32_t group = values.at(0);
    const std::int32_t parent = values.at(1);
    // {7, 0} moves group 7 to the end of the root's children, {7, 0, 2} to position 2 there.
    const std::int32_t position = values.size() > 2 ? values[2] : std::numeric_limits<std::int32_t>::max();
    Edit(task, [&] {
        project.MoveGroup(group, parent, position);
        return true;
    });
}

void OpenProject::FlattenGroup(WebSocket::Task& task, const Settings::GroupIndex& group) {
    Edit(task, [&] {
        project.FlattenGroup(group.value);
        return true;
    });
}

void OpenProject::SplitGroup(WebSocket::Task& task, const Settings::GroupIndex& group) {
    Edit(task, [&] {
        project.SplitGroup(group.value);
        return true;
    });
}

void OpenProject::TransformGroup(WebSocket::Task& task, const Settings::Group& request) {
    Edit(task, [&] {
        // A list without exactly three values becomes zero, so a translation alone moves the group
        // without turning it. With neither, the step changes nothing but is recorded all the same.
        project.TransformGroup(request.index,
                               RigidTransform(ThreeValues(request.rotation), ThreeValues(request.translation)));
        return true;
    });
}

// Bad indexes are logged and skipped, so a stale selection of the client still removes the rest.
void OpenProject::RemoveGroups(WebSocket::Task& task, const Settings::GroupIndexes& groups) {
    Edit(task, [&] {
        FailureLog failures("Cannot remove group ");
        bool removed = false;
        for (const auto group : groups.values) {
            // A failure caught here does not reach Edit, which would put the whole tree back. For
            // {4, 99} without a group 99, group 4 goes, 99 is logged and the result is true; when
            // every index fails, nothing is recorded.
            try {
                project.RemoveGroup(group);
                removed = true;
            } catch (const std::exception& error) {
                failures.Add(std::to_string(group), error.what());
            }
        }
        return removed;
    });
    // Must come after Edit, whose answer it replaces: with no groups left, the client gets an
    // empty array.
    if (project.groups.groups.empty()) {
        task.SetOutput(json::array());
    }
}

} // namespace Kor::Sorn
