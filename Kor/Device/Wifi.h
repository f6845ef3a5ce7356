#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The scanner's Wi-Fi: the network an interface is on, the supplicant's state and configuration
// reload, the networks in range, and the scanner's own hotspot configuration. Interface names
// reach the tools (run as root through sudo where they change the interface) only when
// Network::IsValidInterfaceName accepts them.
namespace Kor::Device::Wifi {

struct Network {
    std::string ssid; // raw bytes as the air or the file gave them, not necessarily UTF-8
    bool isPublic = false;
    bool isActive = false; // found by a scan, as opposed to read from the hotspot configuration
    std::optional<std::string> password;
    std::optional<std::int32_t> quality; // percent of the nominal maximum, may exceed 100
};

enum class WpaState : std::int32_t {
    Disconnected = 0,
    InterfaceDisabled = 1,
    Inactive = 2,
    Scanning = 3,
    Authenticating = 4,
    Associating = 5,
    Associated = 6,
    FourWayHandshake = 7,
    GroupHandshake = 8,
    Completed = 9,
};

// The ESSID the interface is associated with; empty when it has none or no wireless extensions.
std::string SSID(const std::string& interface);

// The supplicant's state of the interface; Disconnected when it cannot be told.
WpaState GetState(const std::string& interface);

// Asks the supplicant to read its configuration again; throws when that fails.
void Reconfigure(const std::string& interface);

// Brings the interface up, has the driver scan (up to 30 tries, half a second apart) and returns
// one network per distinct name in range, the first the driver reports of each, unsorted.
std::vector<Network> ListNetworks(const std::string& interface);

// The hotspot's network from an access-point configuration file ("ssid=", "wpa=",
// "wpa_passphrase=" lines; the first line of each key counts, "#" lines are comments).
Network ReadConfiguration(const std::string& path);

// The state's name; std::out_of_range for a value outside the enumeration.
const std::string& ToString(const WpaState& state);
std::ostream& operator<<(std::ostream& stream, WpaState state);
// One line: "SSID : <ssid>\t<Public|Private>\t<Active|Inactive>\t" then the password and the
// quality when present. The password is printed: keep such lines out of logs.
std::ostream& operator<<(std::ostream& stream, const Network& network);

// Reserved; they throw "Not implemented".
[[noreturn]] void Connect(const std::string& interface, const std::string& ssid, const std::string& password,
                          const std::function<void(const std::string&)>& progress, int timeout);
[[noreturn]] void Disconnect(const std::string& interface, const std::function<void(const std::string&)>& progress,
                             int timeout);

} // namespace Kor::Device::Wifi
