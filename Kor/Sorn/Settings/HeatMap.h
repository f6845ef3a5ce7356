#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "HeatMap": distances from the scans of the source groups to those of the targets.
struct HeatMap {
    std::vector<std::int32_t> sources;
    std::vector<std::int32_t> targets;
    std::optional<float> outlierDistance;
};

KOR_JSON_DECLARE_STRUCT(HeatMap)

} // namespace Kor::Sorn::Settings
