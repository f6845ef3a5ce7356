/*
 * Maps the language setting to JSON through its enumerator names.
 */
#include "Kor/Sorn/Settings/I18n.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(I18n::Language, I18nLanguageEnumMap, en, fr, de, zh, ja)
KOR_JSON_DEFINE_STRUCT(I18n, language)

} // namespace Kor::Sorn::Settings
