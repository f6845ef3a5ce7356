#pragma once

#include <cmath>

namespace Kor::StructuredLight {

// The phase of one pixel from its intensities in the images of phase index 0, 1 and 2, as a
// fraction of a period in [0, 1]. For the pattern offsets pi/3, pi and 5pi/3 it is the phase
// angle of the projected cosine divided by 2pi.
inline float WrappedPhase(float a, float b, float c) {
    return std::atan2(1.7320508f * (a - c), 2.0f * b - a - c) * 0.15915494f + 0.5f;
}

// Refines the phase decoded so far (previous, in [0, 1]) by the wrapped phase of frequency
// index f: picks the period of the 2^f that previous points into, moved by one where the
// wrapped phase lies more than half a period away.
inline float UnwrapPhase(float wrapped, float previous, int frequency) {
    if (frequency == 0) {
        return wrapped;
    }
    const int periods = 1 << frequency;
    const float scaled = static_cast<float>(periods) * previous;
    int period = static_cast<int>(scaled);
    const float difference = wrapped - (scaled - static_cast<float>(period));
    if (difference > 0.5f && period > 0) {
        --period;
    } else if (difference < -0.5f && period < periods) {
        ++period;
    }
    return (wrapped + static_cast<float>(period)) * (1.0f / static_cast<float>(periods));
}

} // namespace Kor::StructuredLight
