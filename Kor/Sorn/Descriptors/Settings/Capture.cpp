/*
 * Generates the group functions of the capture settings, keeping both blend frequencies under
 * separate keys.
 */
#include "Kor/Sorn/Descriptors/Settings/Capture.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Capture, quality, texture, blendCount, horizontalBlendFrequency, verticalBlendFrequency)

} // namespace Kor::Sorn::Descriptors::Settings
