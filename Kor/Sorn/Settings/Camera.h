#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Camera settings of a scanner; input of "SetCameras" and a member of the scan request and of
// the settings update.
struct Camera {
    std::vector<std::int32_t> selection;
    std::optional<bool> autoExposure;
    std::optional<std::int32_t> exposure;
    std::optional<float> analogGain;
    std::optional<std::int32_t> digitalGain;
    std::optional<std::int32_t> focus;
};

KOR_JSON_DECLARE_STRUCT(Camera)

} // namespace Kor::Sorn::Settings
