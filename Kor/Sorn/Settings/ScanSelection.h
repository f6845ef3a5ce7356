#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// The scans of the open project that an operation applies to: those of the listed groups, the
// visible ones or all of them.
struct ScanSelection {
    enum Mode : std::int32_t { selected, visible, all };

    Mode mode = selected;
    std::vector<std::int32_t> groups;
};

KOR_JSON_DECLARE_ENUM(ScanSelection::Mode)
KOR_JSON_DECLARE_STRUCT(ScanSelection)

} // namespace Kor::Sorn::Settings
