/*
 * Maps the scan selection and box kind to JSON members.
 */
#include "Kor/Sorn/Settings/BoundingBox.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(BoundingBox, selection, axisAligned)

} // namespace Kor::Sorn::Settings
