/*
 * Defines the style settings group over its single member, theme.
 */
#include "Kor/Sorn/Descriptors/Settings/Style.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Style, theme)

} // namespace Kor::Sorn::Descriptors::Settings
