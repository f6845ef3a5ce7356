/*
 * Defines the JSON mapping of a network interface's three text fields.
 */
#include "Kor/Sorn/Descriptors/Network.h"

namespace Kor::Sorn::Descriptors::Network {

KOR_JSON_DEFINE_STRUCT(Interface, name, ip, ssid)

} // namespace Kor::Sorn::Descriptors::Network
