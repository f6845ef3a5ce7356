/*
 * Generates the group functions for the single language setting.
 */
#include "Kor/Sorn/Descriptors/Settings/I18n.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(I18n, language)

} // namespace Kor::Sorn::Descriptors::Settings
