/*
 * Turns pixel-format codes into log text, with fixed names for some codes and their four
 * characters for the rest.
 */
#include "Kor/Device/LibCamera/PixelFormat.h"

namespace Kor::Device::LibCamera {

std::string FourccString(std::uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // Undoes Fourcc byte by byte: shift 0 gives the first character and shift 24 the last.
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFFu);
    }
    return text;
}

std::string FormatString(std::uint32_t code) {
    switch (code) {
    case 0:
        return "DefaultFormat";
    case formatYU12:
        return "YUV420";
    case formatBG24:
        return "RGB888";
    case formatRG24:
        return "BGR888";
    default:
        return FourccString(code);
    }
}

} // namespace Kor::Device::LibCamera
