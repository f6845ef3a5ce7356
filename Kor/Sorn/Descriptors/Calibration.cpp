/*
 * Defines the JSON mappings for the calibration records; the nested Target has its own, which
 * DetectedCard needs for its optional target member.
 */
#include "Kor/Sorn/Descriptors/Calibration.h"

namespace Kor::Sorn::Descriptors::Calibration {

KOR_JSON_DEFINE_ENUM(Quality, QualityEnumMap, None, Poor, Fair, Good, Excellent)

KOR_JSON_DEFINE_STRUCT(Camera, quality, date)
KOR_JSON_DEFINE_STRUCT(Turntable, quality, date, focus)
KOR_JSON_DEFINE_STRUCT(CaptureTarget, camera, quads)
KOR_JSON_DEFINE_STRUCT(DetectedCard, size, quad, corners, target)
KOR_JSON_DEFINE_STRUCT(DetectedCard::Target, match, hold)

} // namespace Kor::Sorn::Descriptors::Calibration
