/*
 * Ties the camera values to JSON members of the same names.
 */
#include "Kor/Sorn/Settings/Camera.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Camera, selection, autoExposure, exposure, analogGain, digitalGain, focus)

} // namespace Kor::Sorn::Settings
