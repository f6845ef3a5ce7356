/*
 * Ties the optional project index and name to JSON members.
 */
#include "Kor/Sorn/Settings/Project.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Project, index, name)

} // namespace Kor::Sorn::Settings
