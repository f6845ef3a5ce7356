#pragma once

#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The rigid transform found by aligning scans.
struct Transform {
    std::vector<double> rotation;     // rotation vector: unit axis times the angle in radians
    std::vector<double> translation;  // 3 values
};

KOR_JSON_DECLARE_STRUCT(Transform)

} // namespace Kor::Sorn::Descriptors
