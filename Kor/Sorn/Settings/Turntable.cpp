/*
 * Defines the JSON mapping of Turntable, naming all seven of its members.
 */
#include "Kor/Sorn/Settings/Turntable.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Turntable, use, scans, sweep, pointClippingRadius, pointClippingMinHeight,
                       pointClippingMaxHeight, offsetAngle)

} // namespace Kor::Sorn::Settings
