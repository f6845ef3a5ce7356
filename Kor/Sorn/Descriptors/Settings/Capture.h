#pragma once

#include <cstdint>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Quality.h"

namespace Kor::Sorn::Descriptors::Settings {

// Scan quality, the texture switch and the blending of captures.
struct Capture {
    struct Quality : Leaf<Quality, ::Kor::Sorn::Settings::Quality> {
        static constexpr ::Kor::Sorn::Settings::Quality default_ = ::Kor::Sorn::Settings::Medium;
    };
    struct Texture : Leaf<Texture, bool> {
        static constexpr bool default_ = true;
    };
    struct BlendCount : Leaf<BlendCount, std::int32_t> {
        static constexpr std::int32_t default_ = 0;
        static constexpr std::int32_t min = 0;
        static constexpr std::int32_t max = 31;
    };
    // Both blend frequencies share one setting type: the same default and range.
    struct BlendFrequency : Leaf<BlendFrequency, std::int32_t> {
        static constexpr std::int32_t default_ = 0;
        static constexpr std::int32_t min = 0;
        static constexpr std::int32_t max = 7;
    };

    Quality quality;
    Texture texture;
    BlendCount blendCount;
    BlendFrequency horizontalBlendFrequency;
    BlendFrequency verticalBlendFrequency;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Capture)

} // namespace Kor::Sorn::Descriptors::Settings
