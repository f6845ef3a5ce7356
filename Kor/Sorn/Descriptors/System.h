#pragma once

#include <cstdint>
#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// A scanner's identity and the space of its root file system.
struct System {
    // Bytes of one file system. Same keys as StorageInfo::Space, in the other member order.
    struct DiskSpace {
        std::uint64_t capacity = 0;
        std::uint64_t available = 0;
    };

    std::string serialNumber;
    DiskSpace diskSpace;
    std::string publicKey;  // exported as text
};

KOR_JSON_DECLARE_STRUCT(System)
KOR_JSON_DECLARE_STRUCT(System::DiskSpace)

} // namespace Kor::Sorn::Descriptors
