#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// Scanners found on the local network.
struct ScannerList {
    struct Scanner {
        std::string name;
        std::string host;
        std::string ip;  // IPv4, dotted decimal
        std::int32_t port = 0;
        std::string version;  // empty when the scanner advertises none
    };

    std::vector<Scanner> scanners;  // in discovery order
};

KOR_JSON_DECLARE_STRUCT(ScannerList)
KOR_JSON_DECLARE_STRUCT(ScannerList::Scanner)

} // namespace Kor::Sorn::Descriptors
