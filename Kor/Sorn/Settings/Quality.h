#pragma once

#include <cstdint>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Capture quality of a scan.
enum Quality : std::int32_t { Low, Medium, High };

KOR_JSON_DECLARE_ENUM(Quality)

} // namespace Kor::Sorn::Settings
