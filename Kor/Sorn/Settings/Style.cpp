/*
 * Defines the JSON mappings of Style and its Theme enumeration.
 */
#include "Kor/Sorn/Settings/Style.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(Style::Theme, StyleThemeEnumMap, Light, Dark)
KOR_JSON_DEFINE_STRUCT(Style, theme)

} // namespace Kor::Sorn::Settings
