#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "RemoveVertices": the i-th scan takes its removed vertices from the task's i-th buffer.
struct RemoveVertices {
    std::vector<std::int32_t> scans;
};

KOR_JSON_DECLARE_STRUCT(RemoveVertices)

} // namespace Kor::Sorn::Settings
