/*
 * Defines the JSON mapping of Viewer, whose only member is textureOpacity.
 */
#include "Kor/Sorn/Settings/Viewer.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Viewer, textureOpacity)

} // namespace Kor::Sorn::Settings
