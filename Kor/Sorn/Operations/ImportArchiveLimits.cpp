/*
 * Decides from an archive's listing and its bytes on disk whether an import may unpack it, and
 * throws with a message for the user when it may not. RequireImportableArchive goes from cheap to
 * costly: the entry count, each mesh entry's declared sizes, their sum, the sum against the file's
 * size, and last the extents read from the file.
 */
#include "Kor/Sorn/Operations/ImportArchiveLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ZipLayout.h"
#include "Kor/Sorn/Operations/Import.h"

namespace Kor::Sorn {
namespace {

const std::string refusal = "Cannot import the archive.  ";
const std::string split = "  Split it into smaller archives.";

std::string Gibibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
    return text;
}

} // namespace

// Dividing avoids the overflow that multiplying packed could cause. The division rounds down: for
// 20000 packed bytes, 2000099 unpacked pass and 2000100 do not. Above the floor, a packed size of
// 0 always fails.
bool WithinUnpackRatio(std::uint64_t unpacked, std::uint64_t packed) {
    return unpacked <= unpackRatioFloorBytes || unpacked / maximumUnpackRatio <= packed;
}

std::uint64_t UnpackRatio(std::uint64_t unpacked, std::uint64_t packed) {
    // A packed size of 0 counts as 1, so that the message can be made without dividing by zero.
    return unpacked / std::max<std::uint64_t>(packed, 1);
}

void RequireImportableEntryCount(std::uint64_t entries) {
    // Exactly the maximum is still accepted.
    if (entries > maximumArchiveEntries) {
        KOR_THROW(refusal + "It holds " + std::to_string(entries) + " entries, more than the " +
                  std::to_string(maximumArchiveEntries) + " that one import takes." + split);
    }
}

void RequireImportableArchive(int archive, const std::string& path, const std::vector<Unzip::FileInfo>& files) {
    RequireImportableEntryCount(files.size());
    std::uint64_t total = 0;
    for (const auto& entry : files) {
        // Other entries are never unpacked, so their sizes do not matter; they still count as
        // entries above.
        if (!IsMeshFile(entry.name)) {
            continue;
        }
        const std::uint64_t unpacked = entry.info.uncompressed_size;
        const std::uint64_t packed = entry.info.compressed_size;
        if (!WithinUnpackRatio(unpacked, packed)) {
            KOR_THROW(refusal + "Its entry \"" + entry.name + "\" unpacks to " +
                      std::to_string(UnpackRatio(unpacked, packed)) +
                      " times its packed size; mesh files unpack to less than " + std::to_string(maximumUnpackRatio) +
                      " times theirs.");
        }
        // Each size is capped one above the limit, which is enough to exceed it. As total is
        // within the limit before each addition, the sum cannot wrap around, however large a size
        // an entry declares.
        total += std::min(unpacked, maximumUnpackedBytes + 1);
        if (total > maximumUnpackedBytes) {
            KOR_THROW(refusal + "Its mesh files unpack to more than the " + Gibibytes(maximumUnpackedBytes) +
                      " that one import takes." + split);
        }
    }
    struct stat status {};
    if (fstat(archive, &status) != 0) {
        KOR_THROW("Cannot read from " + path + ": " + std::strerror(errno) + ".");
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Catches many entries that each pass below the floor: 1000 entries of 1 MiB need an archive
    // of at least 10 MiB.
    if (!WithinUnpackRatio(total, size)) {
        KOR_THROW(refusal + "Its mesh files together unpack to " + std::to_string(UnpackRatio(total, size)) +
                  " times the size of the archive; mesh files unpack to less than " +
                  std::to_string(maximumUnpackRatio) + " times theirs.");
    }
    // Read from the file itself: the entry list does not say where each entry's bytes lie.
    const auto overlap = FindOverlappingEntries(ReadZipEntryExtents(archive, path));
    if (overlap) {
        KOR_THROW(refusal + "Its entries \"" + overlap->first + "\" and \"" + overlap->second +
                  "\" share their bytes, which no archiving program writes.");
    }
}

} // namespace Kor::Sorn
