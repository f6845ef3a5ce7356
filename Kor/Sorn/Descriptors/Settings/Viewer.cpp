/*
 * Defines the viewer settings group over its single member, textureOpacity.
 */
#include "Kor/Sorn/Descriptors/Settings/Viewer.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Viewer, textureOpacity)

} // namespace Kor::Sorn::Descriptors::Settings
