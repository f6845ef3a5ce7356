#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Rectangle.h"

namespace Kor::Sorn::Settings {

// Input of "AutoFocus": the cameras to focus, each with an optional box of its image.
struct AutoFocus {
    struct Camera {
        std::int32_t index = 0;
        std::optional<Rectangle> box;
    };

    std::vector<Camera> cameras;
    bool applyAll = false;
};

KOR_JSON_DECLARE_STRUCT(AutoFocus)
KOR_JSON_DECLARE_STRUCT(AutoFocus::Camera)

} // namespace Kor::Sorn::Settings
