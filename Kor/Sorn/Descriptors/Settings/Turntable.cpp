/*
 * Defines the turntable settings group over scans, sweep and use.
 */
#include "Kor/Sorn/Descriptors/Settings/Turntable.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Turntable, scans, sweep, use)

} // namespace Kor::Sorn::Descriptors::Settings
