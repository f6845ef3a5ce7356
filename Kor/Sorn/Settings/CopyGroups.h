#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "CopyGroups": groups to copy with their scans, and where the copies go.
struct CopyGroups {
    std::vector<std::int32_t> sourceIndexes;
    std::optional<std::int32_t> targetIndex;
    std::optional<std::int32_t> childPosition;
    std::optional<std::string> nameSuffix;
    std::optional<bool> enumerate;
};

KOR_JSON_DECLARE_STRUCT(CopyGroups)

} // namespace Kor::Sorn::Settings
