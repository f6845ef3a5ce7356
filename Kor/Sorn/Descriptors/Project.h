#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// A project with its whole group tree: the answer of the tasks that open, create or change a
// project.
struct Project {
    // One node of the group tree; it owns its children, so copies are deep.
    struct Group {
        std::int32_t index = 0;
        std::string name;
        std::vector<float> color;  // red, green, blue, alpha in 0 to 1; empty when none
        bool visible = false;
        bool collapsed = false;
        std::vector<double> rotation;     // rotation vector relative to the parent
        std::vector<double> translation;  // relative to the parent
        std::optional<std::int32_t> scan;
        std::vector<Group> groups;
    };

    // One entry of the workspace's project list.
    struct Brief {
        std::int32_t index = 0;
        std::string name;
        std::uint64_t size = 0;               // bytes of all the project's files
        std::vector<std::int32_t> modified;  // year, month 0 to 11, day, hour, minute, second
    };

    std::int32_t index = 0;
    std::string name;
    Group groups;  // the root group
};

KOR_JSON_DECLARE_STRUCT(Project)
KOR_JSON_DECLARE_STRUCT(Project::Group)
KOR_JSON_DECLARE_STRUCT(Project::Brief)

} // namespace Kor::Sorn::Descriptors
