#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Rectangle.h"
#include "Kor/Sorn/Settings/Video.h"

namespace Kor::Sorn::Settings {

// Projector settings; input of "SetProjector" (with the image bytes as buffer 0) and a member of
// the scan request and of the settings update.
struct Projector {
    enum Orientation : std::int32_t { Horizontal, Vertical };

    struct Pattern {
        Orientation orientation = Horizontal;
        std::int32_t frequency = 0;
        std::int32_t phase = 0;
    };

    struct Image {
        // Layout of the image bytes: height rows of step bytes each.
        struct Source {
            Video::Format format = Video::NoFormat;
            std::int32_t width = 0;
            std::int32_t height = 0;
            std::int32_t step = 0;
            bool fixAspectRatio = false;
        };

        Source source;
        Rectangle target;
    };

    std::optional<bool> on;
    std::optional<float> brightness;
    std::optional<Pattern> pattern;
    std::optional<Image> image;
    std::vector<float> color;
};

// The number of image bytes a source describes (height × step), computed in 64 bits. Throws when
// the height or the step is not positive.
std::int64_t ImageByteCount(const Projector::Image::Source& source);

KOR_JSON_DECLARE_ENUM(Projector::Orientation)
KOR_JSON_DECLARE_STRUCT(Projector)
KOR_JSON_DECLARE_STRUCT(Projector::Pattern)
KOR_JSON_DECLARE_STRUCT(Projector::Image)
KOR_JSON_DECLARE_STRUCT(Projector::Image::Source)

} // namespace Kor::Sorn::Settings
