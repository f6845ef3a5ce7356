#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kor::Testing {

// The demangled defined dynamic symbols (nm -DC --defined-only) of the shared library that holds
// the given address, or "" when the address lies in no library or nm fails.
std::string DynamicSymbolsOfLibraryAt(const void* address);

// How many lines of the text contain the needle.
std::size_t CountLinesContaining(const std::string& text, const std::string& needle);

// Which JSON conversions the type (fully qualified) has not in the symbols: each of the
// conversions named, "to_json", "from_json" or "operator==", whose symbol is missing. Matched by
// the type's own parameter, so that the JSON library's inline namespace does not matter.
std::vector<std::string> MissingConversions(const std::string& symbols, const std::string& type,
                                            const std::vector<std::string>& conversions = {"to_json", "from_json",
                                                                                           "operator=="});

} // namespace Kor::Testing
