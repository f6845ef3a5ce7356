#pragma once

#include <cstdint>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/CaptureImage.h"

namespace Kor::Sorn::Descriptors {

// One captured camera image: a complete image file, or for the codec "raw" rows of 8-bit pixels
// with one channel when grey and three otherwise (RawChannels, CheckPayload in PixelPayload.h).
struct CaptureImage {
    std::int32_t camera = 0;
    ::Kor::Sorn::Settings::CaptureImage::Codec codec = ::Kor::Sorn::Settings::CaptureImage::jpg;
    bool grayscale = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t step = 0;  // bytes per pixel row of raw data
};

KOR_JSON_DECLARE_STRUCT(CaptureImage)

} // namespace Kor::Sorn::Descriptors
