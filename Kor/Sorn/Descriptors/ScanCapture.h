#pragma once

#include <cstdint>

#include "Kor/Core/Json.h"

namespace Kor::Sorn::Descriptors {

// Header of one camera image of a scan, streamed while the scan is captured. Written sparsely:
// only members that differ from the default record travel, so a reader starts from the default.
// The library writes it only; the engine, its one reader, has its own from_json.
struct ScanCapture {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t type = 0;  // OpenCV matrix type code
    std::int32_t step = 0;  // bytes per pixel row; the payload is rows times step bytes
    std::int32_t camera = 0;
    std::int32_t focus = 0;
    std::int32_t index = 0;  // number of the capture within the scan
    std::int32_t orientation = -1;
    std::int32_t frequency = -1;
    std::int32_t phase = -1;
    double angle = 0.0;
    bool texture = false;
};

// Writes the members that differ from the default record into the target without clearing it,
// so a default record leaves a null target null. An angle that is not finite is not written.
void to_json(json& target, const ScanCapture& value);

} // namespace Kor::Sorn::Descriptors
