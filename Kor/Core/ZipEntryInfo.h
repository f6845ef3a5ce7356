#pragma once

#include <string>

#include <minizip/unzip.h>

namespace Kor::Internal {

// The central-directory record of an archive's current entry.
struct ZipEntryInfo {
    unz_file_info64 info{};
    std::string name;
    // Sizes or the offset of the entry live only in its ZIP64 extra field. Debian's minizip 1.1
    // does not apply that field when reading on 64-bit Linux, so it cannot read such entries;
    // the sizes in info are corrected from the field here.
    bool needsZip64 = false;
};

// Reads the record without opening the entry; throws the given texts when minizip fails.
ZipEntryInfo ReadCurrentEntryInfo(unzFile handle);

} // namespace Kor::Internal
