/*
 * Defines the JSON mappings of the Wi-Fi state and its networks, plus Network's value members.
 */
#include "Kor/Sorn/Descriptors/Wifi.h"

namespace Kor::Sorn::Descriptors {

KOR_DEFINE_VALUE_MEMBERS(Wifi::Network, Network)

KOR_JSON_DEFINE_STRUCT(Wifi, ssid, networks)
KOR_JSON_DEFINE_STRUCT(Wifi::Network, ssid, isPublic, isActive, password, quality)

} // namespace Kor::Sorn::Descriptors
