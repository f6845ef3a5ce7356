#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Rectangle.h"

namespace Kor::Sorn::Descriptors::Settings {

// Exposure, gains and focus of the cameras.
struct Camera {
    struct AutoExposure : Leaf<AutoExposure, bool> {
        static constexpr bool default_ = false;
    };
    struct Exposure : Leaf<Exposure, std::int32_t> {
        static constexpr std::int32_t default_ = 27000;
        static constexpr std::int32_t min = 9000;
        static constexpr std::int32_t max = 90000;
    };
    struct AnalogGain : Leaf<AnalogGain, float> {
        static constexpr float default_ = 256.0f;
        static constexpr float min = 256.0f;
        static constexpr float max = 1024.0f;
    };
    struct DigitalGain : Leaf<DigitalGain, std::int32_t> {
        static constexpr std::int32_t default_ = 256;
        static constexpr std::int32_t min = 256;
        static constexpr std::int32_t max = 65536;
    };
    // One entry per camera in the default state; lists of any length are kept as read.
    struct Focus {
        struct Value : Leaf<Value, std::vector<std::int32_t>> {
            static const std::vector<std::int32_t> default_;  // {350, 350}
            static constexpr std::int32_t min = 0;           // of each element
            static constexpr std::int32_t max = 1024;
        };
        // The image regions that focus is measured in.
        struct Box : Leaf<Box, std::vector<::Kor::Sorn::Settings::Rectangle>> {
            static const std::vector<::Kor::Sorn::Settings::Rectangle> default_;  // two of 224, 158, 64, 64
        };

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
