#pragma once

#include <cstdint>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Video frame layout; its enumerations also describe projector images and streamed frames.
struct Video {
    enum Codec : std::int32_t { NoCodec, RAW, JPEG, H264 };
    enum Format : std::int32_t { NoFormat, RGB565, RGB888, BGR888, YUV420 };

    Codec codec = NoCodec;
    Format format = NoFormat;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

KOR_JSON_DECLARE_ENUM(Video::Codec)
KOR_JSON_DECLARE_ENUM(Video::Format)
KOR_JSON_DECLARE_STRUCT(Video)

} // namespace Kor::Sorn::Settings
