#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The result of removing selected vertices from scans.
struct RemoveVertices {
    // A scan of the request, with its counts after the removal. Same JSON as ProjectAction::Scan.
    struct Scan {
        std::int32_t index = 0;
        std::int32_t vertices = 0;
        std::int32_t triangles = 0;
    };

    std::vector<Scan> scans;               // in the request's order
    std::optional<Project::Group> groups;  // the root group, when a scan was deleted
};

KOR_JSON_DECLARE_STRUCT(RemoveVertices)
KOR_JSON_DECLARE_STRUCT(RemoveVertices::Scan)

} // namespace Kor::Sorn::Descriptors
