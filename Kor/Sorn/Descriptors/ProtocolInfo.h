#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The task protocol's version and the optional features a server supports.
struct ProtocolInfo {
    std::int32_t version = 0;
    std::vector<std::string> capabilities;
};

KOR_JSON_DECLARE_STRUCT(ProtocolInfo)

// The server sends the images of a scan capture so that the client can process the scan.
// Capability names compare as whole, case-sensitive strings.
constexpr const char* scanCaptureStreamingCapability = "scanCaptureStreaming";

} // namespace Kor::Sorn::Descriptors
