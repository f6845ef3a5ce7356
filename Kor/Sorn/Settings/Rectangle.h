#pragma once

#include <cstdint>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// An integer rectangle in image pixels.
struct Rectangle {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

KOR_JSON_DECLARE_STRUCT(Rectangle)

} // namespace Kor::Sorn::Settings
