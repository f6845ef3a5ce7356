#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"

// How a scanner stands with its calibration, and the calibration card as seen by a camera.
namespace Kor::Sorn::Descriptors::Calibration {

enum class Quality : std::int32_t { None, Poor, Fair, Good, Excellent };

// The calibration state of the cameras.
struct Camera {
    Quality quality = Quality::None;
    std::vector<std::int32_t> date;
};

// The calibration state of the turntable.
struct Turntable {
    Quality quality = Quality::None;
    std::vector<std::int32_t> date;
    std::vector<std::int32_t> focus;  // focus values the calibration belongs to
};

// Where the card is to be held in a camera's view for a calibration capture.
struct CaptureTarget {
    std::int32_t camera = 0;
    std::vector<float> quads;  // outlines in image pixels, as a flat list
};

// The card as detected in one camera image.
struct DetectedCard {
    // How well the card meets the capture target being asked for.
    struct Target {
        float match = 0.0f;
        float hold = 0.0f;
    };

    std::vector<std::int32_t> size;  // in squares
    std::vector<float> quad;         // four corners, each x then y
    std::vector<float> corners;      // each x then y
    std::optional<Target> target;
};

KOR_JSON_DECLARE_ENUM(Quality)
KOR_JSON_DECLARE_STRUCT(Camera)
KOR_JSON_DECLARE_STRUCT(Turntable)
KOR_JSON_DECLARE_STRUCT(CaptureTarget)
KOR_JSON_DECLARE_STRUCT(DetectedCard)
KOR_JSON_DECLARE_STRUCT(DetectedCard::Target)

} // namespace Kor::Sorn::Descriptors::Calibration
