#pragma once

// File contents for benchmarks that move or pack projects: what scan files hold compresses
// poorly, so the figures are not flattered by zeros.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace Kor::Bench {

// Vertex coordinates as a scan file holds them: floats spread around the scanner's origin.
inline std::string RandomFloats(std::mt19937& engine, std::size_t size) {
    std::string bytes(size, '\0');
    std::normal_distribution<float> coordinate(0.0f, 50.0f);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const float value = coordinate(engine);
        std::memcpy(&bytes[i], &value, 4);
    }
    return bytes;
}

// Bytes with no structure at all, as in a compressed image.
inline std::string RandomNoise(std::mt19937& engine, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint32_t value = engine();
        std::memcpy(&bytes[i], &value, 4);
    }
    return bytes;
}

} // namespace Kor::Bench
