/*
 * Maps a value in 0 to 1 onto a blue, cyan, green, yellow, red ramp, clamping values outside it.
 */
#include "Kor/Measure/HeatMap/ColorRamp.h"

#include <cmath>

namespace Kor::Measure::HeatMap {

std::array<float, 3> RampColor(float t) {
    // NaN must leave here, since converting it to int below is undefined.
    if (std::isnan(t) || t < 0.0f) {
        return {0.0f, 0.0f, 1.0f};
    }
    if (t > 1.0f) {
        return {1.0f, 0.0f, 0.0f};
    }
    // Hue in sixths of the colour circle: t = 0.375 gives h = 2.5, so case 2 with f = 0.5.
    const float h = (1.0f - t) * 240.0f * (1.0f / 60.0f);
    const float k = std::floor(h);
    const float f = h - k;
    switch (static_cast<int>(k)) {
    case 0:
        return {1.0f, f, 0.0f};
    case 1:
        return {1.0f - f, 1.0f, 0.0f};
    case 2:
        return {0.0f, 1.0f, f};
    case 3:
        return {0.0f, 1.0f - f, 1.0f};
    case 4:
        return {f, 0.0f, 1.0f};
    default:
        return {1.0f, 0.0f, 1.0f - f};
    }
}

} // namespace Kor::Measure::HeatMap
