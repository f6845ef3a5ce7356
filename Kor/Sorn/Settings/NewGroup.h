#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "NewGroup". Rotation and translation are carried but not used by the task.
struct NewGroup {
    std::optional<std::int32_t> parentIndex;
    std::optional<std::string> baseName;
    std::vector<float> color;
    std::optional<bool> visible;
    std::optional<bool> collapsed;
    std::vector<double> rotation;
    std::vector<double> translation;
};

KOR_JSON_DECLARE_STRUCT(NewGroup)

} // namespace Kor::Sorn::Settings
