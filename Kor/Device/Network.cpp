/*
 * Builds the list of network interfaces from the text that system tools print. ListInterfaces
 * first collects the names, then asks ip and iwgetid about each valid one; a failed query comes
 * back as empty text and so ends as an empty field. GetIP only searches a list made earlier and
 * runs no tool, so its answer is as old as that list.
 */
#include "Kor/Device/Network.h"

#include <algorithm>
#include <sstream>

#include "Kor/Core/System.h"
#include "Kor/Device/Internal/Tools.h"

namespace Kor::Device::Network {

namespace {

using Internal::OutputOf;

// Takes off a single newline and no other blanks, since an SSID may itself end in spaces.
std::string WithoutTrailingNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The dotted address after the line's last "inet " that is followed by one (as in
// "    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0"), or nothing.
std::string AddressOfLine(const std::string& line) {
    static const std::string inet = "inet ";
    static const char* const addressCharacters = "0123456789.";
    std::size_t at = line.rfind(inet);
    while (at != std::string::npos) {
        const std::size_t start = at + inet.size();
        const std::size_t end = std::min(line.find_first_not_of(addressCharacters, start), line.size());
        if (end > start) {
            return line.substr(start, end - start);
        }
        // At position 0 the search has to stop: at - 1 would wrap to the largest value, and rfind
        // would begin again from the end of the line forever.
        at = at == 0 ? std::string::npos : line.rfind(inet, at - 1);
    }
    return {};
}

// "dev" makes ip read the name as an interface even when it spells one of its keywords ("up",
// "label", ...).
std::string IPv4Addresses(const std::string& name) {
    const std::string shown = OutputOf({"ip", "-f", "inet", "addr", "show", "dev", name});
    // Output that does not mention the interface is not taken as an answer about it.
    if (shown.find(name) == std::string::npos) {
        return {};
    }
    std::istringstream lines(shown);
    std::string addresses;
    std::string line;
    while (std::getline(lines, line)) {
        const std::string address = AddressOfLine(line);
        if (!address.empty()) {
            addresses += address + '\n';
        }
    }
    return WithoutTrailingNewline(addresses);
}

} // namespace

bool IsValidInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name.front() == '-') {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char character) {
        // Where char is signed, bytes above 0x7f would be negative and count as blanks, so names
        // with UTF-8 letters would be rejected without this cast.
        const auto byte = static_cast<unsigned char>(character);
        return byte <= ' ' || byte == 0x7f || byte == '/';
    });
}

std::vector<Interface> ListInterfaces() {
    std::vector<Interface> interfaces;
    std::istringstream listing(SystemCall("ls /sys/class/net"));
    std::string name;
    while (std::getline(listing, name)) {
        interfaces.push_back({name, {}, {}});
    }
    for (Interface& interface : interfaces) {
        if (!IsValidInterfaceName(interface.name)) {
            continue;
        }
        interface.ip = IPv4Addresses(interface.name);
        // With -r the tool prints the bare network name, so no parsing is needed.
        interface.ssid = WithoutTrailingNewline(OutputOf({"iwgetid", interface.name, "-r"}));
    }
    return interfaces;
}

std::string GetIP(const std::string& name, const std::vector<Interface>& interfaces) {
    const auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const Interface& interface) { return interface.name == name; });
    return found == interfaces.end() ? std::string() : found->ip;
}

} // namespace Kor::Device::Network
