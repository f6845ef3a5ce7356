/*
 * Makes small camera images in memory, each a byte buffer together with a view that points into
 * it. Allocate fills the buffer with the padding value and sets up the view; the ramp makers then
 * overwrite just the visible pixels, while the random maker overwrites everything. FrameOf wraps
 * such an image in a frame without taking over its bytes.
 */
#include "Support/SyntheticFrames.h"

#include <random>

#include "Kor/Device/LibCamera/PixelFormat.h"

namespace Kor::Testing {
namespace {

constexpr std::uint8_t padding = 0xAB;

SyntheticImage Allocate(std::uint32_t format, int width, int height, int stride, std::size_t size) {
    SyntheticImage result;
    result.bytes.assign(size, padding);
    result.image.width = width;
    result.image.height = height;
    result.image.stride = stride;
    result.image.format = format;
    result.image.size = size;
    // The view points into the vector's storage, which survives a move of the vector but not a
    // resize, so the size must be final here.
    result.image.data = result.bytes.data();
    return result;
}

// One full plane and two of half the height and half the stride: height 4 and stride 8 give 32 + 2
// * 2 * 4 = 48 bytes.
std::size_t YU12Size(int height, int stride) {
    return static_cast<std::size_t>(stride) * height + 2 * static_cast<std::size_t>(height / 2) * (stride / 2);
}

// Goes from low at position 0 to high at length - 1 in whole numbers: position 5 of 11 from 16 to
// 235 gives 16 + 1095 / 10 = 125. A length of 1 divides by 1 instead of 0.
std::uint8_t Ramp(int position, int length, int low, int high) {
    return static_cast<std::uint8_t>(low + (high - low) * position / (length > 1 ? length - 1 : 1));
}

} // namespace

SyntheticImage MakeYU12(int width, int height, int stride, int seed) {
    auto result = Allocate(Device::LibCamera::formatYU12, width, height, stride, YU12Size(height, stride));
    std::uint8_t* y = result.bytes.data();
    std::uint8_t* u = y + static_cast<std::size_t>(stride) * height;
    std::uint8_t* v = u + static_cast<std::size_t>(height / 2) * (stride / 2);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The seed moves both position and length, so the ramp starts brighter yet never
            // passes 235.
            y[row * stride + column] = Ramp(column + row + seed * 7, width + height + seed * 7, 16, 235);
        }
    }
    for (int row = 0; row < height / 2; ++row) {
        for (int column = 0; column < width / 2; ++column) {
            u[row * (stride / 2) + column] = Ramp(column, width / 2, 64 + seed, 192);
            v[row * (stride / 2) + column] = Ramp(row, height / 2, 192 - seed, 64);
        }
    }
    return result;
}

SyntheticImage MakePacked(std::uint32_t format, int width, int height, int stride, int seed) {
    auto result = Allocate(format, width, height, stride, static_cast<std::size_t>(stride) * height);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            std::uint8_t* pixel = result.bytes.data() + row * stride + column * 3;
            pixel[0] = Ramp(column, width, seed, 255);
            pixel[1] = Ramp(row, height, 255 - seed, 0);
            pixel[2] = Ramp(column + row, width + height, 40, 200);
        }
    }
    return result;
}

SyntheticImage MakeRandomYU12(int width, int height, int stride, unsigned seed) {
    auto result = Allocate(Device::LibCamera::formatYU12, width, height, stride, YU12Size(height, stride));
    std::mt19937 engine(seed);
    for (auto& byte : result.bytes) {
        byte = static_cast<std::uint8_t>(engine());
    }
    return result;
}

Device::LibCamera::Frame FrameOf(const SyntheticImage& second, std::int32_t index) {
    Device::LibCamera::Frame frame;
    frame.index = index;
    frame.timestamp = 1000000u + static_cast<std::uint64_t>(index);
    frame.duration = 33333;
    // The frame's view still points into the given image's bytes, so that image must outlive the
    // frame.
    frame.images = {Device::LibCamera::Image{}, second.image};
    return frame;
}

} // namespace Kor::Testing
