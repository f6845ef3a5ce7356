#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Quality.h"

namespace Kor::Sorn::Settings {

// How a scan is captured: quality, texture and card images, pattern frequencies and blending.
struct Capture {
    std::optional<Quality> quality;
    std::optional<bool> texture;
    std::optional<bool> calibrationCard;
    std::vector<std::int32_t> horizontalFrequencies;
    std::vector<std::int32_t> verticalFrequencies;
    std::optional<std::int32_t> blendCount;
    std::optional<std::int32_t> horizontalBlendFrequency;
    std::optional<std::int32_t> verticalBlendFrequency;
};

KOR_JSON_DECLARE_STRUCT(Capture)

} // namespace Kor::Sorn::Settings
