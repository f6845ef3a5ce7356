#pragma once

#include <cstdint>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// Header of an image buffer: rows of pixels of an OpenCV matrix type. Check it against the
// payload with CheckPayload (PixelPayload.h) before wrapping the bytes.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t step = 0;  // bytes from one pixel row to the next
    std::int32_t type = 0;  // OpenCV matrix type code
};

KOR_JSON_DECLARE_STRUCT(Image)

} // namespace Kor::Sorn::Descriptors
