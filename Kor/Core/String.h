#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kor {

// Space, line feed, horizontal tab, form feed, carriage return and vertical tab.
static const std::string whitespace = " \n\t\f\r\v";

// The text without leading and trailing characters of the set.
std::string TrimWhitespace(const std::string& text, const std::string& characters);

// Whether the bytes are UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing
// beyond U+10FFFF.
bool IsValidUtf8(const std::string& text);

// A name from the disk as a log line or a sentence may show it: in double quotes, a backslash and
// a double quote inside preceded by a backslash, and every control character (below a blank, and
// DEL) written as an escape: \n, \t, \r, or \x and two hex digits, as in "Scan\x1b[2J.ply". So
// an ordinary name reads as it is, and no name can end a line or forge one.
std::string Quoted(const std::string& text);

// The text with its control characters written as Quoted writes them and nothing else changed,
// for a line whose form leaves its parts unquoted.
std::string EscapedControls(const std::string& text);

// The first few of the names in sorted order, each Quoted, and the count of all of them with the
// noun of the count, as in "a", "b", "c" and 9997 more (10000 entries), or "x" (1 entry); so
// that a folder full of names gives one short line.
std::string NamesInBrief(std::vector<std::string> names, const std::string& one, const std::string& many);

} // namespace Kor
