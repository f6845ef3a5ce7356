#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Kor::Testing {

// The 64-bit FNV-1a hash of the bytes as 16 hexadecimal digits: a test and a program it drives
// compute it alike, so that bytes passed between them can be told whole without passing them back.
inline std::string Fnv1aHex(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace Kor::Testing
