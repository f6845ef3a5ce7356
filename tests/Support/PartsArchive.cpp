/*
 * Makes small mesh files in three formats and packs folders of them. PartsFile picks the writer by
 * format, and WritePartsArchive writes one PartFacet to a file for each number, then zips the
 * folder. Corners are written out facet by facet and never shared, so a facet's corner numbers
 * follow from its place in the list.
 */
#include "Support/PartsArchive.h"

#include <cstdint>
#include <sstream>

#include "Kor/Core/Zip.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {
namespace {

std::string OBJFile(const std::vector<Facet>& facets) {
    std::ostringstream text;
    for (const auto& corners : facets) {
        for (std::size_t corner = 0; corner < 3; ++corner) {
            text << "v " << corners[3 * corner] << ' ' << corners[3 * corner + 1] << ' ' << corners[3 * corner + 2]
                 << '\n';
        }
    }
    // OBJ numbers its vertices from 1, so facet 0 names 1 2 3 and facet 1 names 4 5 6.
    for (std::size_t facet = 0; facet < facets.size(); ++facet) {
        text << "f " << 3 * facet + 1 << ' ' << 3 * facet + 2 << ' ' << 3 * facet + 3 << '\n';
    }
    return text.str();
}

std::string BinaryPLYFile(const std::vector<Facet>& facets) {
    std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(3 * facets.size()) +
                        "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                        std::to_string(facets.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const auto& corners : facets) {
        // The coordinates go out in the machine's own byte order, which agrees with the header's
        // little-endian on a little-endian machine only; the same holds for the indices below.
        bytes.append(reinterpret_cast<const char*>(corners.data()), sizeof corners);
    }
    for (std::size_t facet = 0; facet < facets.size(); ++facet) {
        // The list's length as the one uchar that the header declares. With three 4-byte indices a
        // face takes 13 bytes, and facet 1 holds 3, 4 and 5, for PLY counts from 0.
        bytes.push_back('\3');
        for (std::int32_t corner = 0; corner < 3; ++corner) {
            const std::int32_t index = static_cast<std::int32_t>(3 * facet) + corner;
            bytes.append(reinterpret_cast<const char*>(&index), sizeof index);
        }
    }
    return bytes;
}

} // namespace

std::string PartExtension(PartFormat format) {
    switch (format) {
    case PartFormat::STL:
        return ".stl";
    case PartFormat::OBJ:
        return ".obj";
    case PartFormat::PLY:
        return ".ply";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so a
    // compiler can warn when a new format is left out.
    return {};
}

std::string PartsFile(PartFormat format, const std::vector<Facet>& facets) {
    switch (format) {
    case PartFormat::STL:
        return BinarySTL(facets);
    case PartFormat::OBJ:
        return OBJFile(facets);
    case PartFormat::PLY:
        return BinaryPLYFile(facets);
    }
    return {};
}

Facet PartFacet(std::size_t number) {
    const float x = static_cast<float>(number);
    return {x, 0, 0, x + 1, 0, 0, x, 1, 0};
}

void WritePartsArchive(const std::string& archive, std::size_t count, PartFormat format) {
    // Declared before the loop, so that the folder lasts until ZipDirectory has returned.
    const TemporaryDirectory parts;
    for (std::size_t number = 0; number < count; ++number) {
        WriteFileBytes(parts.Path() / ("part-" + std::to_string(number) + PartExtension(format)),
                       PartsFile(format, {PartFacet(number)}));
    }
    ZipDirectory(archive, parts.Path().string(), [](unsigned long, const std::vector<std::string>&) {});
}

} // namespace Kor::Testing
