#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Kor::Testing {

// The 9 coordinates of one facet's corners, as a binary STL file stores them.
using Facet = std::array<float, 9>;

// The bytes of a binary STL file: the header text (cut or padded with blanks to 80 bytes), the
// triangle count given or that of the facets, then each facet with a zero normal and the
// attribute word.
std::string BinarySTL(const std::vector<Facet>& facets, const std::string& header = "", std::uint16_t attribute = 0);
std::string BinarySTLHeader(std::uint32_t count, const std::string& header = "");

} // namespace Kor::Testing
