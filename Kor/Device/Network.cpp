#include "Kor/Device/Network.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "Kor/Core/System.h"
#include "Kor/Device/Internal/Tools.h"

namespace Kor::Device::Network {

namespace {

using Internal::OutputOf;

std::string WithoutTrailingNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// "dev" makes ip read the name as an interface even when it spells one of its keywords ("up",
// "label", ...).
std::string IPv4Addresses(const std::string& name) {
    const std::string shown = OutputOf({"ip", "-f", "inet", "addr", "show", "dev", name});
    if (shown.find(name) == std::string::npos) {
        return {};
    }
    static const std::regex addressLine(".*inet ([0-9.]+).*");
    std::istringstream lines(shown);
    std::string addresses;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, addressLine)) {
            addresses += match[1].str() + '\n';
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
