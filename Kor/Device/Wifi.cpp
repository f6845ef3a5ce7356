/*
 * Reads the state of a wifi interface through wpa_cli, asks the supplicant to reload its
 * configuration, and prints states and networks. GetState filters the tool's output down to its
 * wpa_state lines and StateOfStatusLines maps them to the enumeration. Both name tables are
 * indexed by the enumeration's values, so a change to its order must be made in both.
 */
#include "Kor/Device/Wifi.h"

#include <array>
#include <sstream>

#include "Kor/Core/Exception.h"
#include "Kor/Device/Internal/Tools.h"
#include "Kor/Device/Internal/WifiSteps.h"
#include "Kor/Device/Network.h"

namespace Kor::Device::Wifi {

namespace {

const std::array<std::string, 10> stateName{
    "Disconnected", "InterfaceDisabled", "Inactive",         "Scanning",       "Authenticating",
    "Associating",  "Associated",        "FourWayHandshake", "GroupHandshake", "Completed",
};

// The supplicant's own names of the states, in the enumeration's order.
const std::array<const char*, 10> statusName{
    "DISCONNECTED", "INTERFACE_DISABLED", "INACTIVE",       "SCANNING",        "AUTHENTICATING",
    "ASSOCIATING",  "ASSOCIATED",         "4WAY_HANDSHAKE", "GROUP_HANDSHAKE", "COMPLETED",
};

} // namespace

namespace Internal {

WpaState StateOfStatusLines(const std::string& lines) {
    for (std::size_t state = 0; state < statusName.size(); ++state) {
        // The whole text must be one matching line, such as "wpa_state=COMPLETED\n". No line,
        // several lines or an unknown name all end as Disconnected.
        if (lines == std::string("wpa_state=") + statusName[state] + "\n") {
            return static_cast<WpaState>(state);
        }
    }
    return WpaState::Disconnected;
}

} // namespace Internal

WpaState GetState(const std::string& interface) {
    // The name is checked before it reaches a command line. Disconnected therefore also stands for
    // an invalid name, not only for a link that is down.
    if (!Device::Network::IsValidInterfaceName(interface)) {
        return WpaState::Disconnected;
    }
    std::istringstream status(Device::Internal::OutputOf({"wpa_cli", "status", "-i", interface}));
    std::string stateLines;
    std::string line;
    while (std::getline(status, line)) {
        if (line.find("wpa_state") != std::string::npos) {
            // getline removes the line feed; putting it back gives the form StateOfStatusLines
            // compares with, even if the output ends without one.
            stateLines += line + '\n';
        }
    }
    return Internal::StateOfStatusLines(stateLines);
}

void Reconfigure(const std::string& interface) {
    // The check comes first, so an invalid name throws without a command being run under sudo.
    if (!Device::Network::IsValidInterfaceName(interface) ||
        !Device::Internal::Succeeds({"sudo", "wpa_cli", "-i", interface, "reconfigure"})) {
        KOR_THROW("Cannot reconfigure wifi interface " + interface + ".");
    }
}

const std::string& ToString(const WpaState& state) {
    // at() throws std::out_of_range for a value outside the table; a negative one becomes a huge
    // index and throws too. The returned reference points into the static table.
    return stateName.at(static_cast<std::size_t>(static_cast<std::int32_t>(state)));
}

std::ostream& operator<<(std::ostream& stream, WpaState state) {
    return stream << ToString(state);
}

std::ostream& operator<<(std::ostream& stream, const Network& network) {
    stream << "SSID : " << network.ssid << '\t' << (network.isPublic ? "Public" : "Private") << '\t'
           << (network.isActive ? "Active" : "Inactive") << '\t';
    // Password and quality are optional and appear only when they hold a value.
    if (network.password) {
        stream << "Password : " << *network.password;
    }
    if (network.quality) {
        stream << *network.quality << " / 100";
    }
    return stream;
}

void Connect(const std::string&, const std::string&, const std::string&, const std::function<void(const std::string&)>&,
             int) {
    KOR_THROW("Not implemented");
}

void Disconnect(const std::string&, const std::function<void(const std::string&)>&, int) {
    KOR_THROW("Not implemented");
}

} // namespace Kor::Device::Wifi
