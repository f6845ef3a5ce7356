/*
 * Works out which bytes of a zip archive each listed entry occupies, and finds entries that share
 * bytes. ArchiveFile gives bounds-checked reads by position; FindDirectory locates the central
 * directory from the end of the file, through the ZIP64 records when a classic value is escaped.
 * ReadExtents then walks the central records and visits each entry's local header to learn where
 * its data begins. Numbers read from the archive are checked against the file or directory size
 * before they serve as positions or lengths, and a mismatch throws.
 */
#include "Kor/Core/ZipLayout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace Kor {
namespace {

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;
// The sizes here are those of the fixed parts alone; names, extra fields and comments of variable
// length follow them.
constexpr std::size_t endSize = 22;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndSize = 56;
constexpr std::size_t centralSize = 46;
constexpr std::size_t localSize = 30;
constexpr std::uint16_t zip64ExtraId = 0x0001;
// A classic field with all bits set says that the real value stands in a ZIP64 record or extra
// field.
constexpr std::uint32_t escaped32 = 0xffffffff;
constexpr std::uint16_t escaped16 = 0xffff;

std::uint64_t Little(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}
std::uint16_t Little16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(Little(bytes, 2));
}
std::uint32_t Little32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(Little(bytes, 4));
}
std::uint64_t Little64(const unsigned char* bytes) {
    return Little(bytes, 8);
}

class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& path) : ArchiveFile(path, open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    // A descriptor of its own of the file open as the caller's: reading by position alone, it
    // moves nothing of the caller's.
    ArchiveFile(int file, const std::string& path) : ArchiveFile(path, fcntl(file, F_DUPFD_CLOEXEC, 0)) {}

    std::uint64_t Size() const { return m_size; }

    std::vector<unsigned char> Read(std::uint64_t offset, std::uint64_t count) const {
        // Comparing with the remainder avoids a sum that could wrap: with a size of 100, offset 90
        // and a count of 2^64 - 1, offset + count would be 89 and pass, while the count is plainly
        // above 10. It also bounds the allocation below by the file's size.
        if (offset > m_size || count > m_size - offset) {
            Damaged();
        }
        std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
        std::size_t done = 0;
        while (done < bytes.size()) {
            // pread may return fewer bytes than asked, so each round continues at offset + done.
            const ssize_t read =
                pread(m_descriptor.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (read < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the file became shorter after its size was taken; without this exit the
            // loop would never end.
            if (read <= 0) {
                KOR_THROW("Cannot read from " + m_path + ": " + (read < 0 ? std::strerror(errno) : "it ended early") +
                          ".");
            }
            done += static_cast<std::size_t>(read);
        }
        return bytes;
    }

    [[noreturn]] void Damaged() const {
        KOR_THROW("Cannot read the directory of the zip archive " + m_path + ".  It points outside the file.");
    }

private:
    // Both public constructors end here, so a failed open or duplication is reported in one place.
    // The size is taken once, and the range checks of Read rely on it.
    ArchiveFile(const std::string& path, int descriptor) : m_path(path), m_descriptor(descriptor) {
        struct stat status {};
        if (!m_descriptor.IsOpen() || fstat(m_descriptor.Get(), &status) != 0) {
            KOR_THROW("Cannot read from " + path + ": " + std::strerror(errno) + ".");
        }
        m_size = static_cast<std::uint64_t>(status.st_size);
    }

    std::string m_path;
    UniqueDescriptor m_descriptor;
    std::uint64_t m_size = 0;
};

// The end record's account of the central directory: the count of its records, its length in bytes
// and its position in the file.
struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The end record is the last record of the file, followed only by its comment. A comment may
// hold the record's signature too, so a record whose comment reaches the end of the file exactly
// is taken first, then the last one found.
Directory FindDirectory(const ArchiveFile& file) {
    // The comment length has 16 bits, so the end record starts at most 22 + 65535 = 65557 bytes
    // before the end of the file.
    const std::uint64_t tail = std::min<std::uint64_t>(file.Size(), endSize + 65535);
    const auto bytes = file.Read(file.Size() - tail, tail);
    std::optional<std::size_t> found;
    // The condition lowers the index before the body runs: for a tail of exactly 22 bytes it
    // starts at 1 and the body sees 0. A tail too short for the record starts at 0 and skips the
    // loop.
    for (std::size_t at = bytes.size() >= endSize ? bytes.size() - endSize + 1 : 0; at-- > 0;) {
        if (Little32(bytes.data() + at) != endSignature) {
            continue;
        }
        if (!found) {
            found = at;
        }
        // With 100 bytes in the tail and a signature at 70, the comment length must be 8, as 70 +
        // 22 + 8 = 100.
        if (at + endSize + Little16(bytes.data() + at + 20) == bytes.size()) {
            found = at;
            break;
        }
    }
    if (!found) {
        file.Damaged();
    }
    const unsigned char* end = bytes.data() + *found;
    const Directory directory{Little16(end + 10), Little32(end + 12), Little32(end + 16)};
    // One escaped value is enough to take all three from the ZIP64 end record.
    if (directory.entries != escaped16 && directory.size != escaped32 && directory.offset != escaped32) {
        return directory;
    }
    // Turns the index within the tail into a position in the file. The ZIP64 locator stands
    // directly before the end record, so there must be room for its 20 bytes.
    const std::uint64_t endOffset = file.Size() - tail + *found;
    if (endOffset < zip64LocatorSize) {
        file.Damaged();
    }
    const auto locator = file.Read(endOffset - zip64LocatorSize, zip64LocatorSize);
    if (Little32(locator.data()) != zip64LocatorSignature) {
        file.Damaged();
    }
    // The locator holds the position of the ZIP64 end record at byte 8; Read refuses one outside
    // the file, and the signature check one that points elsewhere.
    const auto end64 = file.Read(Little64(locator.data() + 8), zip64EndSize);
    if (Little32(end64.data()) != zip64EndSignature) {
        file.Damaged();
    }
    return {Little64(end64.data() + 32), Little64(end64.data() + 40), Little64(end64.data() + 48)};
}

// The sizes and the offset that a ZIP64 extra field holds in place of the escaped ones.
void ReadZip64Extra(const unsigned char* extra, std::size_t length, bool compressedEscaped, bool uncompressedEscaped,
                    std::uint64_t& compressed, std::uint64_t& offset, const ArchiveFile& file) {
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = Little16(extra + at);
        const std::size_t size = Little16(extra + at + 2);
        // A block that overruns the extra field ends the search; the check after the loop decides
        // whether a value was still needed.
        if (at + 4 + size > length) {
            break;
        }
        if (id == zip64ExtraId) {
            std::size_t field = at + 4;
            const auto next = [&]() {
                // An escaped value must have its eight bytes within this block, or the bytes of a
                // neighbouring block would be taken for it.
                if (field + 8 > at + 4 + size) {
                    file.Damaged();
                }
                field += 8;
                return Little64(extra + field - 8);
            };
            if (uncompressedEscaped) {
                // The uncompressed size plays no part in an extent, but its eight bytes must be
                // passed over: with all three values escaped, the compressed size stands at byte 8
                // of the block's data and the offset at byte 16.
                next();
            }
            if (compressedEscaped) {
                compressed = next();
            }
            if (offset == escaped32) {
                offset = next();
            }
            return;
        }
        at += 4 + size;
    }
    // Without a ZIP64 block, an escaped compressed size or offset has no real value. An escaped
    // uncompressed size is let through, as nothing here uses it.
    if (compressedEscaped || offset == escaped32) {
        file.Damaged();
    }
}

} // namespace

namespace {

// Keeps a cursor into the directory's bytes and moves it by the full length of each record, so the
// signature test at the next record also confirms the lengths of the one before.
std::vector<ZipEntryExtent> ReadExtents(const ArchiveFile& file) {
    const Directory directory = FindDirectory(file);
    // Every central record takes at least its fixed part, which bounds a count read from the file.
    if (directory.entries > directory.size / centralSize) {
        file.Damaged();
    }
    const auto records = file.Read(directory.offset, directory.size);
    std::vector<ZipEntryExtent> extents;
    // A directory of 100 bytes admits at most 100 / 46 = 2 entries, so the reservation stays in
    // proportion to bytes that were really read.
    extents.reserve(static_cast<std::size_t>(directory.entries));
    std::size_t at = 0;
    for (std::uint64_t entry = 0; entry < directory.entries; ++entry) {
        if (at + centralSize > records.size() || Little32(records.data() + at) != centralSignature) {
            file.Damaged();
        }
        const unsigned char* record = records.data() + at;
        const std::size_t nameLength = Little16(record + 28);
        const std::size_t extraLength = Little16(record + 30);
        const std::size_t commentLength = Little16(record + 32);
        if (at + centralSize + nameLength + extraLength + commentLength > records.size()) {
            file.Damaged();
        }
        std::uint64_t compressed = Little32(record + 20);
        std::uint64_t offset = Little32(record + 42);
        // The two flags are computed before the call, because the function overwrites the
        // compressed size through its reference.
        ReadZip64Extra(record + centralSize + nameLength, extraLength, compressed == escaped32,
                       Little32(record + 24) == escaped32, compressed, offset, file);
        ZipEntryExtent extent;
        extent.name.assign(reinterpret_cast<const char*>(record + centralSize), nameLength);
        const auto local = file.Read(offset, localSize);
        if (Little32(local.data()) != localSignature) {
            file.Damaged();
        }
        // The local header's own lengths count here, since its extra field may differ in length
        // from the central one. With offset 100, a name of 8 bytes and an extra field of 4, the
        // data begins at 100 + 30 + 8 + 4 = 142; 50 compressed bytes then end the extent at 192.
        const std::uint64_t data = offset + localSize + Little16(local.data() + 26) + Little16(local.data() + 28);
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (compressed > file.Size() || data > file.Size() - compressed) {
            file.Damaged();
        }
        extent.begin = offset;
        extent.end = data + compressed;
        extents.push_back(std::move(extent));
        at += centralSize + nameLength + extraLength + commentLength;
    }
    return extents;
}

} // namespace

std::vector<ZipEntryExtent> ReadZipEntryExtents(const std::string& path) {
    return ReadExtents(ArchiveFile(path));
}

std::vector<ZipEntryExtent> ReadZipEntryExtents(int file, const std::string& path) {
    return ReadExtents(ArchiveFile(file, path));
}

std::optional<std::pair<std::string, std::string>> FindOverlappingEntries(std::vector<ZipEntryExtent> extents) {
    // Stable, so that of entries starting at one place the first listed is named first.
    std::stable_sort(extents.begin(), extents.end(),
                     [](const ZipEntryExtent& a, const ZipEntryExtent& b) { return a.begin < b.begin; });
    // The entry that reaches furthest so far: any later one that begins before its end overlaps it.
    const ZipEntryExtent* furthest = nullptr;
    for (const ZipEntryExtent& extent : extents) {
        // An end is the first byte after the extent, so 0 to 50 and 50 to 80 merely touch, while 0
        // to 50 and 49 to 80 overlap. The returned names are copies, as the pointer refers to the
        // local vector.
        if (furthest && extent.begin < furthest->end) {
            return std::make_pair(furthest->name, extent.name);
        }
        if (!furthest || extent.end > furthest->end) {
            furthest = &extent;
        }
    }
    return std::nullopt;
}

} // namespace Kor
