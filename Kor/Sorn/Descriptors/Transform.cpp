/*
 * Defines the JSON mapping of a transform and its optional fit.
 */
#include "Kor/Sorn/Descriptors/Transform.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(Transform, rotation, translation, matchedFraction, inlierRmse)

} // namespace Kor::Sorn::Descriptors
