/*
 * Finds an image's pixel size from its leading bytes without decoding it. DeclaredImageSize looks
 * at the first 8 bytes, rewinds, and passes the stream to the PNG or JPEG reader; each reports (0,
 * 0) when a read falls short or the structure does not fit.
 */
#include "Kor/Atlas/PhotoHeader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>

namespace Kor::Atlas {

namespace {

std::uint32_t BigEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        // The bytes 0x02 0x80 give 2 * 256 + 128 = 640. The result has room for at most four
        // bytes.
        value = (value << 8) | bytes[i];
    }
    return value;
}

cv::Size Clamped(std::uint32_t width, std::uint32_t height) {
    // Sizes beyond int are as unusable as the largest int.
    constexpr std::uint32_t largest = 0x7FFFFFFF;
    return {static_cast<int>(width > largest ? largest : width), static_cast<int>(height > largest ? largest : height)};
}

cv::Size PNGSize(std::ifstream& file) {
    // Signature, then the IHDR chunk: length, type, width, height.
    std::array<unsigned char, 24> header{};
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size()) ||
        std::string(reinterpret_cast<const char*>(header.data()) + 12, 4) != "IHDR") {
        return {0, 0};
    }
    // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at
    // byte 16 and the height at 20.
    return Clamped(BigEndian(&header[16], 4), BigEndian(&header[20], 4));
}

// Walks the marker segments up to the first start-of-frame segment.
cv::Size JPEGSize(std::ifstream& file) {
    file.seekg(2);
    for (int segments = 0; segments < 10000; ++segments) {
        unsigned char marker[4] = {};
        if (!file.read(reinterpret_cast<char*>(marker), 2) || marker[0] != 0xFF) {
            return {0, 0};
        }
        // Extra 0xFF bytes may pad the space before a marker code, so they are skipped until
        // another value appears.
        while (marker[1] == 0xFF) {
            if (!file.read(reinterpret_cast<char*>(&marker[1]), 1)) {
                return {0, 0};
            }
        }
        if (marker[1] == 0xD8 || marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD7)) {
            continue;   // markers without a length
        }
        if (!file.read(reinterpret_cast<char*>(&marker[2]), 2)) {
            return {0, 0};
        }
        const std::uint32_t length = BigEndian(&marker[2], 2);
        // 0xC4, 0xC8 and 0xCC lie within the frame range but do not start a frame.
        const bool startOfFrame = marker[1] >= 0xC0 && marker[1] <= 0xCF && marker[1] != 0xC4 &&
                                  marker[1] != 0xC8 && marker[1] != 0xCC;
        if (startOfFrame) {
            unsigned char frame[5] = {};
            if (!file.read(reinterpret_cast<char*>(frame), 5)) {
                return {0, 0};
            }
            // Byte 0 is the sample precision, and the height precedes the width.
            return Clamped(BigEndian(&frame[3], 2), BigEndian(&frame[1], 2));
        }
        if (length < 2) {
            return {0, 0};
        }
        // The length counts its own two bytes, which are already read: 16 leaves 14 to skip.
        file.seekg(length - 2, std::ios::cur);
    }
    return {0, 0};
}

} // namespace

cv::Size DeclaredImageSize(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char start[8] = {};
    if (!file.read(reinterpret_cast<char*>(start), 8)) {
        return {0, 0};
    }
    file.seekg(0);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::equal(start, start + 8, png)) {
        return PNGSize(file);
    }
    if (start[0] == 0xFF && start[1] == 0xD8) {
        return JPEGSize(file);
    }
    return {0, 0};
}

} // namespace Kor::Atlas
