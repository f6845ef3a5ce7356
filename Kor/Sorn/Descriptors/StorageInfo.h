#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// Storage space of the engine's machine and, when known, of the linked scanner.
struct StorageInfo {
    // Bytes of one file system; reads the "diskSpace" of a System as well.
    struct Space {
        std::uint64_t available = 0;
        std::uint64_t capacity = 0;
    };

    Space local;                   // the file system of the engine's workspace
    std::optional<Space> scanner;  // the scanner's root file system
};

KOR_JSON_DECLARE_STRUCT(StorageInfo)
KOR_JSON_DECLARE_STRUCT(StorageInfo::Space)

} // namespace Kor::Sorn::Descriptors
