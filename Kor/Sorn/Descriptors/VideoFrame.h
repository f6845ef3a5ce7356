#pragma once

#include <cstdint>

#include "Kor/Sorn/Descriptors/Calibration.h"
#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Video.h"

namespace Kor::Sorn::Descriptors {

// Header of one frame of the scanner's video stream.
struct VideoFrame {
    ::Kor::Sorn::Settings::Video::Codec codec = ::Kor::Sorn::Settings::Video::NoCodec;
    ::Kor::Sorn::Settings::Video::Format format = ::Kor::Sorn::Settings::Video::NoFormat;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t step = 0;  // bytes per pixel row
    std::int64_t number = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t duration = 0;
    // Always present in the JSON; null (an empty card) when no card was detected.
    Calibration::DetectedCard calibrationCard;
};

KOR_JSON_DECLARE_STRUCT(VideoFrame)

} // namespace Kor::Sorn::Descriptors
