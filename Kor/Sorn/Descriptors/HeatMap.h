#pragma once

#include <cstdint>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// Statistics of the per-vertex distances from a source mesh to a target mesh.
struct HeatMap {
    std::uint32_t count = 0;
    float min = 0.0f;
    float max = 0.0f;
    float median = 0.0f;
    float mean = 0.0f;
    float stddev = 0.0f;
    float outlierDistance = 0.0f;  // 0 or less: no distance was left out
};

KOR_JSON_DECLARE_STRUCT(HeatMap)

} // namespace Kor::Sorn::Descriptors
