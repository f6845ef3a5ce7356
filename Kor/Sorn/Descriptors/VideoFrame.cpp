/*
 * Defines the JSON mapping of a video frame header, calibration card included.
 */
#include "Kor/Sorn/Descriptors/VideoFrame.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(VideoFrame, codec, format, width, height, step, number, timestamp, duration, calibrationCard)

} // namespace Kor::Sorn::Descriptors
