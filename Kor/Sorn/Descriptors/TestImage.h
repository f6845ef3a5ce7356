#pragma once

#include <cstdint>

#include "Kor/Core/Json.h"

namespace Kor::Sorn::Descriptors {

// Header of a calibration image buffer: rows of pixels of an OpenCV matrix type, taken at a
// focus value. Read only; check it with CheckPayload (PixelPayload.h) before wrapping the bytes.
struct TestImage {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t type = 0;
    std::int32_t step = 0;
    std::int32_t focus = 0;
};

// Every key is optional; a value that is not an object gives all zeros.
void from_json(const json& source, TestImage& value);

} // namespace Kor::Sorn::Descriptors
