/*
 * Defines the JSON mapping of a captured image's header fields.
 */
#include "Kor/Sorn/Descriptors/CaptureImage.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(CaptureImage, camera, codec, grayscale, width, height, step)

} // namespace Kor::Sorn::Descriptors
