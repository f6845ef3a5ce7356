#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Turntable settings: positions and sweep of a turntable scan, the clipping cylinder about the
// axis and an angle offset.
struct Turntable {
    std::optional<bool> use;
    std::int32_t scans = 0;
    // Degrees.
    std::int32_t sweep = 0;
    std::optional<double> pointClippingRadius;
    std::optional<double> pointClippingMinHeight;
    std::optional<double> pointClippingMaxHeight;
    // Degrees.
    std::optional<double> offsetAngle;
};

KOR_JSON_DECLARE_STRUCT(Turntable)

} // namespace Kor::Sorn::Settings
