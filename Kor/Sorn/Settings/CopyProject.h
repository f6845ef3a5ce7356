#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "CopyProject"; without a copy name the workspace chooses one.
struct CopyProject {
    std::int32_t index = 0;
    std::optional<std::string> copyName;
};

KOR_JSON_DECLARE_STRUCT(CopyProject)

} // namespace Kor::Sorn::Settings
