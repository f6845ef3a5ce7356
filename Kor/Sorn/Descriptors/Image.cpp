/*
 * Defines the JSON mapping of the image header's four fields.
 */
#include "Kor/Sorn/Descriptors/Image.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(Image, width, height, step, type)

} // namespace Kor::Sorn::Descriptors
