#pragma once

#include <cstdint>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Quality.h"

namespace Kor::Sorn::Descriptors::Settings {

// Scan quality, the texture switch and the blending of captures.
struct Capture {
    KOR_SETTING(Quality, ::Kor::Sorn::Settings::Quality, ::Kor::Sorn::Settings::Medium);
    KOR_SETTING(Texture, bool, true);
    KOR_SETTING_IN_RANGE(BlendCount, std::int32_t, 0, 0, 31);
    // Both blend frequencies share one setting type: the same default and range.
    KOR_SETTING_IN_RANGE(BlendFrequency, std::int32_t, 0, 0, 7);

    Quality quality;
    Texture texture;
    BlendCount blendCount;
    BlendFrequency horizontalBlendFrequency;
    BlendFrequency verticalBlendFrequency;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Capture)

} // namespace Kor::Sorn::Descriptors::Settings
