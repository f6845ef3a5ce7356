#pragma once

#include <string>
#include <vector>

#include "Kor/Device/Wifi.h"
#include "Kor/Sorn/Descriptors/Wifi.h"

namespace Kor::Device::Wifi {

// The task-output forms of Wi-Fi networks. Names and pass phrases may hold any bytes; bytes that
// are not UTF-8 become U+FFFD here, so that the JSON text of the output can always be written.
Sorn::Descriptors::Wifi::Network ToDescriptor(const Network& network);
// The network the device is on (as SSID gives it) and the networks in range.
Sorn::Descriptors::Wifi ToDescriptor(const std::string& ssid, const std::vector<Network>& networks);

} // namespace Kor::Device::Wifi
