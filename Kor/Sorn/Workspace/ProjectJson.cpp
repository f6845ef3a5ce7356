/*
 * Turns a project and its tree of groups into JSON and back. Writing leaves out empty names,
 * colors and child lists, all-zero vectors and flags in their usual state; reading first resets
 * the target to its defaults and then overwrites only what the source has a key for. Both
 * from_json overloads lead into ReadGroup, which calls itself for nested groups and counts the
 * depth as it goes.
 */
#include <cmath>
#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Sorn/Workspace/Project.h"

namespace Kor::Sorn {

namespace {

// One shared instance, built on first use, serves both directions: ReadGroup resets to it, and a
// project whose root group equals it is written without that group.
const Project::Group& DefaultGroup() {
    static const Project::Group group;
    return group;
}

json Vector(const cv::Vec3d& vector) {
    return json::array({vector[0], vector[1], vector[2]});
}

// A NaN component counts as set, so that it is never silently dropped.
bool IsSet(const cv::Vec3d& vector) {
    return !(vector[0] == 0 && vector[1] == 0 && vector[2] == 0);
}

// Null or any other non-object counts as having no keys, so the callers then keep their defaults
// instead of failing. The pointer refers into the source and lasts only as long as that does.
const json* Find(const json& source, const char* key) {
    if (!source.is_object()) {
        return nullptr;
    }
    const auto found = source.find(key);
    return found == source.end() ? nullptr : &*found;
}

cv::Vec3d ReadVector(const json& value, const char* key) {
    return {JsonChecks::ReadDouble(value.at(0), key), JsonChecks::ReadDouble(value.at(1), key),
            JsonChecks::ReadDouble(value.at(2), key)};
}

void ReadGroup(const json& source, Project::Group& group, int depth) {
    // The root group has depth 0, so a group at exactly the maximum depth is still read and its
    // children are refused. The check comes before anything else, which bounds the recursion on
    // hostile or damaged nesting.
    if (depth > maximumGroupDepth) {
        KOR_THROW("Cannot read groups nested deeper than " + std::to_string(maximumGroupDepth) + " levels.");
    }
    group = DefaultGroup();
    if (const json* value = Find(source, "index")) {
        group.index = JsonChecks::ReadInteger<std::int32_t>(*value, "index");
    }
    if (const json* value = Find(source, "scan")) {
        group.scan = JsonChecks::ReadInteger<std::int32_t>(*value, "scan");
    }
    if (const json* value = Find(source, "name")) {
        group.name = value->get<std::string>();
    }
    if (const json* value = Find(source, "color")) {
        // Checked element by element so that a malformed list fails before a large allocation.
        if (!value->is_array()) {
            // Called for its exception alone: converting a non-array to a vector throws the JSON
            // library's own type error.
            value->get<std::vector<float>>();
            return;
        }
        std::vector<float> color;
        color.reserve(value->size());
        for (const auto& component : *value) {
            const double number = JsonChecks::ReadDouble(component, "color");
            // Tested as a double before narrowing: 1e39 is finite as a double but beyond the
            // largest float, about 3.4e38.
            if (std::abs(number) > std::numeric_limits<float>::max()) {
                KOR_THROW("The value of \"color\" is not a finite number.");
            }
            color.push_back(static_cast<float>(number));
        }
        group.color = std::move(color);
    }
    if (const json* value = Find(source, "visible")) {
        group.visible = value->get<bool>();
    }
    if (const json* value = Find(source, "collapsed")) {
        group.collapsed = value->get<bool>();
    }
    if (const json* value = Find(source, "rotation")) {
        group.rotation = ReadVector(*value, "rotation");
    }
    if (const json* value = Find(source, "translation")) {
        group.translation = ReadVector(*value, "translation");
    }
    if (const json* value = Find(source, "groups")) {
        if (!value->is_array()) {
            value->get<std::vector<json>>();
            return;
        }
        for (const auto& child : *value) {
            // The child is built in place. The reference to it stays valid during the call, as the
            // recursion grows only the child's own list.
            ReadGroup(child, group.groups.emplace_back(), depth + 1);
        }
    }
}

} // namespace

void to_json(json& target, const Project::Group& group) {
    ToJsonOptional(target, "index", group.index, 0);
    ToJsonOptional(target, "scan", group.scan, 0);
    if (!group.name.empty()) {
        target["name"] = group.name;
    }
    if (!group.color.empty()) {
        target["color"] = group.color;
    }
    if (!group.visible) {
        target["visible"] = false;
    }
    if (group.collapsed) {
        target["collapsed"] = true;
    }
    if (IsSet(group.rotation)) {
        target["rotation"] = Vector(group.rotation);
    }
    if (IsSet(group.translation)) {
        target["translation"] = Vector(group.translation);
    }
    if (!group.groups.empty()) {
        json children = json::array();
        for (const auto& child : group.groups) {
            // The new element starts as null and becomes an object with the first key written. A
            // child that gets no key stays null, which ReadGroup takes for a group of defaults.
            json& written = children.emplace_back();
            to_json(written, child);
        }
        target["groups"] = std::move(children);
    }
}

void to_json(json& target, const Project& project) {
    ToJsonOptional(target, "index", project.index, 0);
    if (!project.name.empty()) {
        target["name"] = project.name;
    }
    // At project level "groups" holds the root group as a single object, whereas inside a group
    // the same key holds an array of children.
    if (project.groups != DefaultGroup()) {
        json root;
        to_json(root, project.groups);
        target["groups"] = std::move(root);
    }
}

void from_json(const json& source, Project::Group& group) {
    ReadGroup(source, group, 0);
}

void from_json(const json& source, Project& project) {
    project = Project();
    if (const json* value = Find(source, "index")) {
        project.index = JsonChecks::ReadInteger<std::int32_t>(*value, "index");
    }
    if (const json* value = Find(source, "name")) {
        project.name = value->get<std::string>();
    }
    if (const json* value = Find(source, "groups")) {
        ReadGroup(*value, project.groups, 0);
    }
}

} // namespace Kor::Sorn
