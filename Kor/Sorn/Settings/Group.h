#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "SetGroup" and "TransformGroup": changes one group of the open project. Rotation
// (a rotation vector) and translation are used only when they hold exactly 3 values.
struct Group {
    std::int32_t index = 0;
    std::optional<std::string> name;
    std::vector<float> color;
    std::optional<bool> visible;
    std::optional<bool> collapsed;
    std::vector<double> rotation;
    std::vector<double> translation;
};

KOR_JSON_DECLARE_STRUCT(Group)

} // namespace Kor::Sorn::Settings
