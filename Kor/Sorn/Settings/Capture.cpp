/*
 * Ties the capture options to JSON, with both frequency lists and the blend values as separate
 * members.
 */
#include "Kor/Sorn/Settings/Capture.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Capture, quality, texture, calibrationCard, horizontalFrequencies, verticalFrequencies,
                       blendCount, horizontalBlendFrequency, verticalBlendFrequency)

} // namespace Kor::Sorn::Settings
