/*
 * Defines the JSON mapping of RemoveVertices, whose only member is scans.
 */
#include "Kor/Sorn/Settings/RemoveVertices.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(RemoveVertices, scans)

} // namespace Kor::Sorn::Settings
