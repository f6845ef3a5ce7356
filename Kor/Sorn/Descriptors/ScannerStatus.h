#pragma once

#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The desktop engine's link to a scanner.
struct ScannerStatus {
    bool connected = false;
    std::string host;  // empty after the link was closed or lost
};

KOR_JSON_DECLARE_STRUCT(ScannerStatus)

} // namespace Kor::Sorn::Descriptors
