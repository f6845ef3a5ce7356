// The operations that ask the radio's driver through the wireless extensions.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <iwlib.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Device/Internal/Tools.h"
#include "Kor/Device/Internal/WifiSteps.h"
#include "Kor/Device/Network.h"
#include "Kor/Device/Wifi.h"

namespace Kor::Device::Wifi {

namespace {

constexpr int scanRefreshAttempts = 30;
constexpr std::chrono::milliseconds scanRefreshPause{500};

// The scan list that iw_scan builds node by node with malloc.
struct ScanListDeleter {
    // Reads the next pointer before freeing the node that holds it; a null head frees nothing.
    void operator()(wireless_scan* node) const {
        while (node != nullptr) {
            wireless_scan* next = node->next;
            std::free(node);
            node = next;
        }
    }
};
using ScanList = std::unique_ptr<wireless_scan, ScanListDeleter>;

// The text up to the first NUL, never past the buffer.
template <std::size_t size>
std::string Essid(const char (&essid)[size]) {
    // strnlen stops at the array's end, so a name that fills the buffer with no NUL is still read
    // within bounds.
    return std::string(essid, strnlen(essid, size));
}

} // namespace

namespace Internal {

// Returns at the first scan command that succeeds. With zero attempts it throws without running
// any command.
void RefreshScanResults(const std::string& interface, int attempts, std::chrono::milliseconds pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (Device::Internal::Succeeds({"sudo", "iw", interface, "scan"})) {
            return;
        }
        // The pause also follows the last failed try, so giving up after 30 tries takes at least
        // 15 seconds.
        std::this_thread::sleep_for(pause);
    }
    KOR_THROW("Failed to refresh the Wifi list");
}

// Only borrows the list and copies the names out, so the result outlives the nodes.
std::vector<Network> NetworksInRange(const wireless_scan* results) {
    std::vector<Network> networks;
    for (const wireless_scan* result = results; result != nullptr; result = result->next) {
        if (result->b.has_essid == 0) {
            continue;
        }
        std::string ssid = Essid(result->b.essid);
        const bool known =
            std::any_of(networks.begin(), networks.end(), [&](const Network& network) { return network.ssid == ssid; });
        // Several access points can announce one name. The first entry wins, so the quality kept
        // is that entry's and not necessarily the strongest.
        if (ssid.empty() || known) {
            continue;
        }
        Network network;
        network.ssid = std::move(ssid);
        network.isPublic = (result->b.key_flags & IW_ENCODE_DISABLED) != 0;
        network.isActive = true;
        // The scale takes 70 as full: 35 gives 50, 70 gives 100 and 77 gives 110, with fractions
        // dropped. An entry without statistics gets 0, not an absent value.
        network.quality = result->has_stats != 0 ? result->stats.qual.qual * 10 / 7 : 0;
        networks.push_back(std::move(network));
    }
    return networks;
}

} // namespace Internal

std::string SSID(const std::string& interface) {
    if (!Device::Network::IsValidInterfaceName(interface)) {
        return {};
    }
    const UniqueDescriptor socket(iw_sockets_open());
    // Zero-filled, so a name that the query does not fill in reads as empty.
    wireless_config configuration{};
    iw_get_basic_config(socket.Get(), interface.c_str(), &configuration);
    return Essid(configuration.essid);
}

std::vector<Network> ListNetworks(const std::string& interface) {
    if (interface.empty()) {
        KOR_THROW("Cannot scan an empty network interface.");
    }
    if (!Device::Network::IsValidInterfaceName(interface)) {
        KOR_THROW("Cannot scan the network interface \"" + interface + "\": that is not an interface name.");
    }
    if (!Device::Internal::Succeeds({"sudo", "ifconfig", interface, "up"})) {
        KOR_THROW("Failed to put the interface in UP state");
    }
    // The order matters: the interface has to be up before it can scan, and the scan has to
    // succeed before iw_scan collects its results below.
    Internal::RefreshScanResults(interface, scanRefreshAttempts, scanRefreshPause);

    const UniqueDescriptor socket(iw_sockets_open());
    iwrange range{};
    // iw_scan needs the wireless extensions version from this range to decode the driver's events.
    if (iw_get_range_info(socket.Get(), interface.c_str(), &range) < 0) {
        KOR_THROW("Error during iw_get_range_info");
    }
    // iw_scan takes a non-const name, hence the writable copy.
    std::string name = interface;
    wireless_scan_head head{};
    const int scanned = iw_scan(socket.Get(), name.data(), range.we_version_compiled, &head);
    // Takes ownership before the result is checked, so nodes already built are freed when the
    // throw below happens.
    const ScanList results(head.result);
    if (scanned < 0) {
        KOR_THROW("Error during iw_scan");
    }
    return Internal::NetworksInRange(results.get());
}

} // namespace Kor::Device::Wifi
