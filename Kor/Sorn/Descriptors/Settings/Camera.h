#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Rectangle.h"

namespace Kor::Sorn::Descriptors::Settings {

// Exposure, gains and focus of the cameras.
struct Camera {
    KOR_SETTING(AutoExposure, bool, false);
    KOR_SETTING_IN_RANGE(Exposure, std::int32_t, 27000, 9000, 90000);
    KOR_SETTING_IN_RANGE(AnalogGain, float, 256.0f, 256.0f, 1024.0f);
    KOR_SETTING_IN_RANGE(DigitalGain, std::int32_t, 256, 256, 65536);

    // One entry per camera in the default state; lists of any length within the list bounds
    // (Leaf.h) are kept as read.
    struct Focus {
        // Defaults to {350, 350}; the range bounds each element.
        KOR_SETTING_LIST_IN_RANGE(Value, std::int32_t, 0, 1024);
        // The image regions that focus is measured in; defaults to two of x 224, y 158, 64 by 64.
        KOR_SETTING_LIST(Box, ::Kor::Sorn::Settings::Rectangle);

        Value value;
        Box box;

        json Descriptor() const;
    };

    AutoExposure autoExposure;
    Exposure exposure;
    AnalogGain analogGain;
    DigitalGain digitalGain;
    Focus focus;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Camera)
KOR_SETTINGS_DECLARE_GROUP(Camera::Focus)

} // namespace Kor::Sorn::Descriptors::Settings
