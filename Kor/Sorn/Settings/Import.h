#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "Import"; the mesh file itself is the task's buffer 0.
struct Import {
    enum Unit : std::int32_t { Millimeter, Centimeter, Meter, Inch, Foot };

    std::optional<std::string> name;
    // Wins over unit.
    std::optional<double> scale;
    std::optional<Unit> unit;
    std::optional<bool> center;
    std::optional<std::int32_t> groupIndex;
};

KOR_JSON_DECLARE_ENUM(Import::Unit)
KOR_JSON_DECLARE_STRUCT(Import)

} // namespace Kor::Sorn::Settings
