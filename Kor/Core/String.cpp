/*
 * Trims text, checks UTF-8 and makes names fit to print on one line. Quoted and EscapedControls
 * share one escaping routine and differ only in its quoting flag, and NamesInBrief builds its list
 * from Quoted names. The functions work byte by byte, independent of the locale.
 */
#include "Kor/Core/String.h"

#include <algorithm>

namespace Kor {

namespace {

// How many names NamesInBrief shows.
constexpr std::size_t namesShown = 3;

void AppendEscaped(std::string& out, char character, bool quoting) {
    // As an unsigned value, a byte of a multi-byte UTF-8 character is 0x80 or more and passes
    // unchanged; a signed char would be negative and be taken for a control character.
    const unsigned char byte = static_cast<unsigned char>(character);
    if (character == '\n') {
        out += "\\n";
    } else if (character == '\t') {
        out += "\\t";
    } else if (character == '\r') {
        out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        // The high half comes first: 0x1b gives 1, then b.
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    } else if (quoting && (character == '\\' || character == '"')) {
        out += '\\';
        out += character;
    } else {
        out += character;
    }
}

} // namespace

std::string TrimWhitespace(const std::string& text, const std::string& characters) {
    const auto first = text.find_first_not_of(characters);
    // Reached for empty text and for text made up wholly of the set; past this point the search
    // from the end must find something.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

bool IsValidUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        // The range of the second byte narrows for the leads that could start an overlong form,
        // a surrogate or a code point beyond U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            // E0 80 80 would be an overlong form, so the second byte starts at A0. After ED it
            // ends at 9F, because ED A0 80 would be the surrogate U+D800.
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            // F4 90 80 80 would be U+110000, one past the last code point.
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            // Takes in stray continuation bytes, C0 and C1, which could only start overlong forms,
            // and F5 upwards.
            return false;
        }
        // A character cut off by the end of the text is invalid, and the check keeps the loop
        // below from reading past it.
        if (text.size() - at < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned char byte = static_cast<unsigned char>(text[at + i]);
            if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf)) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char character : text) {
        AppendEscaped(out, character, true);
    }
    return out + "\"";
}

std::string EscapedControls(const std::string& text) {
    std::string out;
    for (const char character : text) {
        AppendEscaped(out, character, false);
    }
    return out;
}

std::string NamesInBrief(std::vector<std::string> names, const std::string& one, const std::string& many) {
    const std::size_t shown = std::min(names.size(), namesShown);
    // Only the names shown need to be in order, so a long list is not fully sorted. The vector is
    // taken by value, which leaves the caller's order alone.
    std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), names.end());
    std::string brief;
    for (std::size_t i = 0; i < shown; ++i) {
        brief += (i == 0 ? "" : ", ") + Quoted(names[i]);
    }
    if (names.size() > shown) {
        brief += " and " + std::to_string(names.size() - shown) + " more";
    }
    return brief + " (" + std::to_string(names.size()) + " " + (names.size() == 1 ? one : many) + ")";
}

} // namespace Kor
