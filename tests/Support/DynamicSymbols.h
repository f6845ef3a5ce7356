#pragma once

#include <cstddef>
#include <string>

namespace Kor::Testing {

// The demangled defined dynamic symbols (nm -DC --defined-only) of the shared library that holds
// the given address, or "" when the address lies in no library or nm fails.
std::string DynamicSymbolsOfLibraryAt(const void* address);

// How many lines of the text contain the needle.
std::size_t CountLinesContaining(const std::string& text, const std::string& needle);

} // namespace Kor::Testing
