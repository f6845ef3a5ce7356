/*
 * Maps the project index and the optional copy name to JSON.
 */
#include "Kor/Sorn/Settings/CopyProject.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(CopyProject, index, copyName)

} // namespace Kor::Sorn::Settings
