/*
 * Defines the JSON mappings of Tutorials and its nested page list.
 */
#include "Kor/Sorn/Settings/Tutorials.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Tutorials, show, viewed)
KOR_JSON_DEFINE_STRUCT(Tutorials::Viewed, pages)

} // namespace Kor::Sorn::Settings
