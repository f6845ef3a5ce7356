#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/Unzip.h"

namespace Kor::Sorn {

// What one import unpacks from an archive. A scanner's export holds one mesh file per scan,
// with a material file and a texture beside it, so three entries per scan: a thousand entries
// cover a project of over three hundred scans. Its largest mesh file, a merged mesh of ten million
// triangles as ASCII STL, takes about 2.5 GB; binary formats a tenth of that.
constexpr std::uint64_t maximumArchiveEntries = 1000;
constexpr std::uint64_t maximumUnpackedBytes = std::uint64_t{8} << 30;
// Mesh files deflate to between a tenth and a half of their size, a repetitive one to a thirtieth
// at most; runs of zeros deflate a thousandfold. Entries below the floor cost little whatever
// their ratio.
constexpr std::uint64_t maximumUnpackRatio = 100;
constexpr std::uint64_t unpackRatioFloorBytes = std::uint64_t{1} << 20;

// Whether bytes unpacked from packed bytes stay within the ratio above. It holds for each entry
// and for the archive as a whole (everything unpacked against the archive's size), so that many
// entries each just below the floor cannot make a small upload cost minutes.
bool WithinUnpackRatio(std::uint64_t unpacked, std::uint64_t packed);
// The ratio, rounded down, for messages.
std::uint64_t UnpackRatio(std::uint64_t unpacked, std::uint64_t packed);

// Each throws a Kor::Exception that tells the user why the archive is refused, before anything
// of it is unpacked.
void RequireImportableEntryCount(std::uint64_t entries);
// Entries that share bytes, and mesh entries (which alone are unpacked) that together or one by
// one unpack beyond the limits above, the ratio of all of them to the archive's size included.
// The archive is the file open as the descriptor, read by it alone; the path names it in messages.
void RequireImportableArchive(int archive, const std::string& path, const std::vector<Unzip::FileInfo>& files);

} // namespace Kor::Sorn
