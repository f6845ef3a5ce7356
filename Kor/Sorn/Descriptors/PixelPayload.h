#pragma once

#include <cstdint>

#include "Kor/Sorn/Descriptors/CaptureImage.h"
#include "Kor/Sorn/Descriptors/Image.h"
#include "Kor/Sorn/Descriptors/ScanCapture.h"
#include "Kor/Sorn/Descriptors/TestImage.h"
#include "Kor/Sorn/Descriptors/VideoFrame.h"

// Checks of image buffer headers against the payloads they announce, for every reader that wraps
// received bytes as pixel rows: a peer's header may promise more rows, wider rows or another
// pixel size than the bytes that arrived. Each throws Kor::Exception when the header has a
// negative dimension or an unknown pixel type, a step shorter than a row of pixels, or a payload
// shorter than its rows.
namespace Kor::Sorn::Descriptors {

// Channels of a raw capture image: 1 when grey, 3 otherwise (8 bits each).
int RawChannels(const CaptureImage& header);

// Encoded images ("jpg", "png", "bmp") pass; "raw" rows are checked.
void CheckPayload(const CaptureImage& header, std::uint64_t payloadBytes);
void CheckPayload(const Image& header, std::uint64_t payloadBytes);
void CheckPayload(const TestImage& header, std::uint64_t payloadBytes);
void CheckPayload(const ScanCapture& header, std::uint64_t payloadBytes);
// Frames of codec "RAW" are checked by their format ("YUV420" holds half as many bytes again as
// its grey rows); a raw frame of no known format fails; encoded frames pass.
void CheckPayload(const VideoFrame& header, std::uint64_t payloadBytes);

// Bytes of one pixel of an OpenCV matrix type code; throws for a code that is no matrix type.
std::uint64_t PixelBytes(std::int32_t type);

} // namespace Kor::Sorn::Descriptors
