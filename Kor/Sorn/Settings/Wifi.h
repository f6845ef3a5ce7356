#pragma once

#include <string>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// A Wi-Fi network and its password. Never log it whole.
struct Wifi {
    std::string ssid;
    std::string password;
};

KOR_JSON_DECLARE_STRUCT(Wifi)

} // namespace Kor::Sorn::Settings
