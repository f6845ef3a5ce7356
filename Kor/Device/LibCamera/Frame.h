#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "Kor/Device/LibCamera/Image.h"

namespace Kor::Device::LibCamera {

// One frame a camera delivered, with the views of its images.
struct Frame {
    std::int32_t index = 0;
    std::int32_t sequence = 0;
    std::int32_t bufferId = 0;
    std::uint64_t timestamp = 0; // as the camera gives it
    std::uint64_t duration = 0;  // as the camera gives it
    std::vector<Image> images;
};

std::ostream& operator<<(std::ostream& stream, const Frame& frame);

} // namespace Kor::Device::LibCamera
