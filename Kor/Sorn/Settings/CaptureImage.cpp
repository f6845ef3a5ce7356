/*
 * Maps the image request to JSON, with the codecs named by their enumerators.
 */
#include "Kor/Sorn/Settings/CaptureImage.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(CaptureImage::Codec, CaptureImageCodecEnumMap, jpg, png, bmp, raw)
KOR_JSON_DEFINE_STRUCT(CaptureImage, selection, codec, grayscale)

} // namespace Kor::Sorn::Settings
