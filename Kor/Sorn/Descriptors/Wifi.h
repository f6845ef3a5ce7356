#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Core/ValueMembers.h"

namespace Kor::Sorn::Descriptors {

// The Wi-Fi state of a device.
struct Wifi {
    struct Network {
        KOR_DECLARE_VALUE_MEMBERS(Network)

        std::string ssid;
        bool isPublic = false;  // open, without encryption
        bool isActive = false;
        std::optional<std::string> password;  // a credential, in plain text: never log it
        std::optional<std::int32_t> quality;  // signal quality
    };

    std::string ssid;  // the network the device's Wi-Fi interface uses
    std::vector<Network> networks;
};

KOR_JSON_DECLARE_STRUCT(Wifi)
KOR_JSON_DECLARE_STRUCT(Wifi::Network)

} // namespace Kor::Sorn::Descriptors
