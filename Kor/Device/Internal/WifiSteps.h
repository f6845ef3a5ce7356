#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Kor/Device/Wifi.h"

struct wireless_scan;

// The steps of the Wi-Fi operations that a machine without a radio cannot reach whole, apart.
namespace Kor::Device::Wifi::Internal {

// The state that the supplicant's "wpa_state=" status lines give: exactly one line of the state
// table followed by a newline; anything else (no line, two lines, an unknown state) is
// Disconnected.
WpaState StateOfStatusLines(const std::string& lines);

// Has the driver refresh its scan results ("sudo iw <interface> scan"), trying up to `attempts`
// times with a pause after each failure; throws "Failed to refresh the Wifi list" when every
// attempt failed.
void RefreshScanResults(const std::string& interface, int attempts, std::chrono::milliseconds pause);

// One network per distinct non-empty ESSID of the driver's scan list, in the list's order; the
// first result of each name wins.
std::vector<Network> NetworksInRange(const wireless_scan* results);

} // namespace Kor::Device::Wifi::Internal
