/*
 * Defines the projector settings group over its brightness and on members.
 */
#include "Kor/Sorn/Descriptors/Settings/Projector.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Projector, brightness, on)

} // namespace Kor::Sorn::Descriptors::Settings
