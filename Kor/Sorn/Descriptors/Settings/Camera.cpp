/*
 * Generates the JSON, comparison, update and descriptor functions of the camera settings and their
 * focus group.
 */
#include "Kor/Sorn/Descriptors/Settings/Camera.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Camera, autoExposure, exposure, analogGain, digitalGain, focus)
KOR_SETTINGS_DEFINE_GROUP(Camera::Focus, value, box)

} // namespace Kor::Sorn::Descriptors::Settings
