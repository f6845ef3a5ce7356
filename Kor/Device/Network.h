#pragma once

#include <string>
#include <vector>

// The scanner's network interfaces, their IPv4 addresses and the Wi-Fi networks they are on, as
// the system's own tools report them.
namespace Kor::Device::Network {

struct Interface {
    std::string name; // as the kernel lists it, never trimmed
    std::string ip;   // dotted IPv4 addresses, one per line; empty without one
    std::string ssid; // the Wi-Fi network it is associated with; empty for others
};

// Every interface of the machine in the kernel's order, with its addresses and Wi-Fi network.
// A tool that fails or is missing leaves the fields it should have filled empty; nothing throws.
// An interface whose name could be taken for something else on a command line (see
// IsValidInterfaceName) keeps its name and gets empty fields without any command being run.
std::vector<Interface> ListInterfaces();

// The ip of the first interface of that name (compared byte for byte), or the empty text.
std::string GetIP(const std::string& name, const std::vector<Interface>& interfaces);

// Whether the name is one the kernel gives interfaces and the only thing a command line can read
// it as: 1 to 15 bytes, no "/", blank or control character, and no leading "-" that a tool would
// take for an option. Names from elsewhere reach the tools (some of them run as root) only then.
bool IsValidInterfaceName(const std::string& name);

} // namespace Kor::Device::Network
