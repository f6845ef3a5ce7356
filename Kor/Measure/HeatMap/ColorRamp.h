#pragma once

#include <array>

namespace Kor::Measure::HeatMap {

// The heat-map colour of a position t on the scale: the fully saturated hue (1 - t) x 240
// degrees, blue at 0, green at 0.5 and red at 1, as red, green and blue in [0, 1]. Below the
// scale is blue, above it red; a position that is not a number is blue.
std::array<float, 3> RampColor(float t);

} // namespace Kor::Measure::HeatMap
