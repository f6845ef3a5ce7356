#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "SetProject": renames a project; without an index, the one open on the connection.
struct Project {
    std::optional<std::int32_t> index;
    std::optional<std::string> name;
};

KOR_JSON_DECLARE_STRUCT(Project)

} // namespace Kor::Sorn::Settings
