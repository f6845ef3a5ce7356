#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kor {

// The bytes of a zip archive that one entry occupies: its local header, name, extra field and
// compressed data, as the central directory and the local header give them.
struct ZipEntryExtent {
    std::string name;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The extents of all entries in central-directory order (the order in which the archive reader
// lists them), ZIP64 archives included. Throws a Kor::Exception when the directory or a local
// header lies outside the file or is not where the directory says.
std::vector<ZipEntryExtent> ReadZipEntryExtents(const std::string& path);
// The same for the archive open as the descriptor, read by it alone; the path names it in messages.
std::vector<ZipEntryExtent> ReadZipEntryExtents(int file, const std::string& path);

// Two entries whose bytes overlap, by name, or nothing. Archiving programs write every entry's
// bytes once; entries that share them let a small archive unpack to many times its size.
std::optional<std::pair<std::string, std::string>> FindOverlappingEntries(std::vector<ZipEntryExtent> extents);

} // namespace Kor
