/*
 * Defines the JSON mapping of the Quality enumeration with its three levels.
 */
#include "Kor/Sorn/Settings/Quality.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(Quality, QualityEnumMap, Low, Medium, High)

} // namespace Kor::Sorn::Settings
