#pragma once

#include <cstdint>
#include <string>

namespace Kor::Device::LibCamera {

// A four-character pixel-format code as the Linux DRM format codes store it: the first character
// in the lowest byte.
constexpr std::uint32_t Fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// Planar YUV 4:2:0: the full-size Y plane, then the U plane, then the V plane, each quarter-size.
constexpr std::uint32_t formatYU12 = Fourcc('Y', 'U', '1', '2');
// 3 bytes per pixel stored blue, green, red.
constexpr std::uint32_t formatRG24 = Fourcc('R', 'G', '2', '4');
// 3 bytes per pixel stored red, green, blue.
constexpr std::uint32_t formatBG24 = Fourcc('B', 'G', '2', '4');
// 10-bit Bayer raw data.
constexpr std::uint32_t formatRG10 = Fourcc('R', 'G', '1', '0');

// The four bytes of the code in memory order, e.g. "RG24".
std::string FourccString(std::uint32_t code);
// "DefaultFormat" for 0, the name of a known format after its byte order in memory ("YUV420",
// "BGR888" for "RG24", "RGB888" for "BG24"), else the four characters.
std::string FormatString(std::uint32_t code);

} // namespace Kor::Device::LibCamera
