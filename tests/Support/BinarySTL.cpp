/*
 * Builds binary STL data in memory: BinarySTLHeader lays down 84 bytes and BinarySTL appends 50
 * for each facet, so that two facets give 184.
 */
#include "Support/BinarySTL.h"

namespace Kor::Testing {

std::string BinarySTLHeader(std::uint32_t count, const std::string& header) {
    std::string bytes = header.substr(0, 80);
    bytes.resize(80, ' ');
    // Copied as it lies in memory, which is STL's little-endian order on a little-endian host.
    bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
    return bytes;
}

std::string BinarySTL(const std::vector<Facet>& facets, const std::string& header, std::uint16_t attribute) {
    std::string bytes = BinarySTLHeader(static_cast<std::uint32_t>(facets.size()), header);
    for (const auto& corners : facets) {
        bytes.append(12, '\0');
        bytes.append(reinterpret_cast<const char*>(corners.data()), sizeof corners);
        bytes.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
    }
    return bytes;
}

} // namespace Kor::Testing
