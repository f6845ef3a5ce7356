/*
 * Defines the JSON mapping of Wifi from its two strings.
 */
#include "Kor/Sorn/Settings/Wifi.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Wifi, ssid, password)

} // namespace Kor::Sorn::Settings
