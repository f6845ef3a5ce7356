#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Device/LibCamera/Frame.h"

namespace Kor::Testing {

// Pixel memory of one synthetic camera image and the view onto it. Moving keeps the view valid;
// copying is refused, since a copy's view would point into the original.
struct SyntheticImage {
    SyntheticImage() = default;
    SyntheticImage(SyntheticImage&&) = default;
    SyntheticImage& operator=(SyntheticImage&&) = default;
    SyntheticImage(const SyntheticImage&) = delete;
    SyntheticImage& operator=(const SyntheticImage&) = delete;

    std::vector<std::uint8_t> bytes;
    Device::LibCamera::Image image;
};

// A "YU12" image whose planes hold smooth ramps that differ with the seed; bytes of a row beyond
// the width (stride > width) hold 0xAB, which no conversion may show.
SyntheticImage MakeYU12(int width, int height, int stride, int seed = 0);
// A 3-byte image ("RG24" or "BG24") of smooth ramps, padded likewise.
SyntheticImage MakePacked(std::uint32_t format, int width, int height, int stride, int seed = 0);
// Random bytes in every plane (padding included), for exact comparisons.
SyntheticImage MakeRandomYU12(int width, int height, int stride, unsigned seed);

// A frame whose second image is the given one (the first is an empty view).
Device::LibCamera::Frame FrameOf(const SyntheticImage& second, std::int32_t index = 0);

} // namespace Kor::Testing
