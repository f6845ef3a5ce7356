#pragma once

#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors::Network {

// One network interface of a device.
struct Interface {
    std::string name;
    std::string ip;    // IPv4, as text
    std::string ssid;  // of the Wi-Fi network the interface is associated with
};

KOR_JSON_DECLARE_STRUCT(Interface)

} // namespace Kor::Sorn::Descriptors::Network
