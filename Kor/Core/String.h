#pragma once

#include <string>

namespace Kor {

// Space, line feed, horizontal tab, form feed, carriage return and vertical tab.
static const std::string whitespace = " \n\t\f\r\v";

// The text without leading and trailing characters of the set.
std::string TrimWhitespace(const std::string& text, const std::string& characters);

// Whether the bytes are UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing
// beyond U+10FFFF.
bool IsValidUtf8(const std::string& text);

} // namespace Kor
