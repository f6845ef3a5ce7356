/*
 * Copies Wi-Fi networks into their output form, passing each name and pass phrase through a JSON
 * round trip that makes it valid UTF-8.
 */
#include "Kor/Sorn/System/WifiDescriptor.h"

#include <nlohmann/json.hpp>

namespace Kor::Device::Wifi {

namespace {

std::string ValidUtf8(const std::string& bytes) {
    // Writing the text as JSON replaces the invalid bytes, and parsing it again undoes the quotes
    // and escapes, so valid text, even with quotes or line breaks, comes back unchanged.
    const std::string quoted = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

} // namespace

Sorn::Descriptors::Wifi::Network ToDescriptor(const Network& network) {
    Sorn::Descriptors::Wifi::Network descriptor;
    descriptor.ssid = ValidUtf8(network.ssid);
    descriptor.isPublic = network.isPublic;
    descriptor.isActive = network.isActive;
    if (network.password) {
        descriptor.password = ValidUtf8(*network.password);
    }
    descriptor.quality = network.quality;
    return descriptor;
}

Sorn::Descriptors::Wifi ToDescriptor(const std::string& ssid, const std::vector<Network>& networks) {
    Sorn::Descriptors::Wifi descriptor;
    descriptor.ssid = ValidUtf8(ssid);
    for (const Network& network : networks) {
        descriptor.networks.push_back(ToDescriptor(network));
    }
    return descriptor;
}

} // namespace Kor::Device::Wifi
