#pragma once

#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The rigid transform found by aligning scans.
struct Transform {
    std::vector<double> rotation;     // rotation vector: unit axis times the angle in radians
    std::vector<double> translation;  // 3 values
    // The fit of the last step that matched the scans' points, when one did: the share of source
    // points (0 to 1) within its match distance of the target and the RMSE of those distances.
    std::optional<double> matchedFraction;
    std::optional<double> inlierRmse;
};

KOR_JSON_DECLARE_STRUCT(Transform)

} // namespace Kor::Sorn::Descriptors
