/*
 * Reads the record of a minizip archive's current entry in two calls: the first learns the lengths
 * of the name and extra field, the second fills buffers of those lengths. ApplyZip64Extra then
 * walks the raw extra field, replaces escaped sizes and marks the entry as needing ZIP64. The
 * handle must already stand on an entry.
 */
#include "Kor/Core/ZipEntryInfo.h"

#include <cstdint>
#include <vector>

#include "Kor/Core/Exception.h"

namespace Kor::Internal {

namespace {

constexpr std::uint64_t classicMaximum = 0xffffffffu;
constexpr unsigned zip64ExtraId = 0x0001;

std::uint64_t LittleEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        // Going from the highest byte down, the bytes 34 12 give 0x12, then 0x1200 | 0x34 =
        // 0x1234.
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The ZIP64 field holds, in this order, only the values whose classic field is all ones:
// uncompressed size, compressed size, local header offset.
void ApplyZip64Extra(ZipEntryInfo& entry, const std::vector<unsigned char>& extra) {
    std::size_t position = 0;
    while (position + 4 <= extra.size()) {
        const unsigned id = static_cast<unsigned>(LittleEndian(&extra[position], 2));
        const std::size_t size = static_cast<std::size_t>(LittleEndian(&extra[position + 2], 2));
        const std::size_t data = position + 4;
        // A block whose stated length runs past the field ends the walk, leaving the sizes as
        // minizip gave them.
        if (data + size > extra.size()) {
            return;
        }
        if (id == zip64ExtraId) {
            std::size_t field = data;
            const auto take = [&](ZPOS64_T& value) {
                // The cursor moves only when a value is taken: if the compressed size alone is
                // escaped, it is read from the first eight bytes, not the second eight.
                if (value == classicMaximum && field + 8 <= data + size) {
                    value = LittleEndian(&extra[field], 8);
                    field += 8;
                    entry.needsZip64 = true;
                }
            };
            take(entry.info.uncompressed_size);
            take(entry.info.compressed_size);
            // Whatever is left starts with the local header offset.
            if (field + 8 <= data + size) {
                entry.needsZip64 = true;
            }
            return;
        }
        position = data + size;
    }
}

} // namespace

ZipEntryInfo ReadCurrentEntryInfo(unzFile handle) {
    ZipEntryInfo entry;
    if (unzGetCurrentFileInfo64(handle, &entry.info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        KOR_THROW("Cannot get info for the current file in the zip archive.");
    }
    entry.name.resize(entry.info.size_filename);
    std::vector<unsigned char> extra(entry.info.size_file_extra);
    if (unzGetCurrentFileInfo64(handle, &entry.info, entry.name.data(), entry.info.size_filename,
                                extra.data(), static_cast<uLong>(extra.size()), nullptr,
                                0) != UNZ_OK) {
        KOR_THROW("Cannot get the filename for the current file in the zip archive.");
    }
    ApplyZip64Extra(entry, extra);
    return entry;
}

} // namespace Kor::Internal
