/*
 * Defines the JSON mappings of Video and of its Codec and Format enumerations.
 */
#include "Kor/Sorn/Settings/Video.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(Video::Codec, VideoCodecEnumMap, NoCodec, RAW, JPEG, H264)
KOR_JSON_DEFINE_ENUM(Video::Format, VideoFormatEnumMap, NoFormat, RGB565, RGB888, BGR888, YUV420)
KOR_JSON_DEFINE_STRUCT(Video, codec, format, width, height)

} // namespace Kor::Sorn::Settings
