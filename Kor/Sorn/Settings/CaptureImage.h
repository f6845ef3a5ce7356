#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Input of "CaptureImage", served by the scanner.
struct CaptureImage {
    enum Codec : std::int32_t { jpg, png, bmp, raw };

    std::vector<std::int32_t> selection;
    std::optional<Codec> codec;
    std::optional<bool> grayscale;
};

KOR_JSON_DECLARE_ENUM(CaptureImage::Codec)
KOR_JSON_DECLARE_STRUCT(CaptureImage)

} // namespace Kor::Sorn::Settings
