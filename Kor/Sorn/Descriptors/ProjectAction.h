#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// One action that was undone or redone.
struct ProjectAction {
    // A scan whose mesh file the step changed, with its counts after the step.
    struct Scan {
        std::int32_t index = 0;
        std::int32_t vertices = 0;
        std::int32_t triangles = 0;
    };

    std::string task;                // compact JSON text of the request that created the action
    std::optional<Project> project;  // the project after the step, when the action kept a copy
    std::vector<Scan> scans;
};

KOR_JSON_DECLARE_STRUCT(ProjectAction)
KOR_JSON_DECLARE_STRUCT(ProjectAction::Scan)

} // namespace Kor::Sorn::Descriptors
