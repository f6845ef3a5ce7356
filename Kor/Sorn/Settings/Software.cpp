/*
 * Defines the JSON mapping of Software with its two update switches.
 */
#include "Kor/Sorn/Settings/Software.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Software, updateMajor, updateNightly)

} // namespace Kor::Sorn::Settings
