/*
 * Checks that a received image header fits the number of bytes that came with it. The overloads
 * translate each header type into rows, columns, pixel size and step, and all raw layouts end in
 * CheckRows, which holds the actual rules. Headers with an OpenCV type code get their pixel size
 * from PixelBytes first; encoded images return early, as their size does not follow from their
 * dimensions.
 */
#include "Kor/Sorn/Descriptors/PixelPayload.h"

#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Descriptors {
namespace {

using Video = ::Kor::Sorn::Settings::Video;

// Packed pixels fill one payload row per image row; planar YUV 4:2:0 adds two quarter-size colour
// planes, half a row more per image row. Counted in half rows to stay in integers.
constexpr std::uint64_t PackedHalfRows = 2;
constexpr std::uint64_t PlanarYuvHalfRows = 3;

// Rows of `pixelBytes`-byte pixels, `step` bytes apart.
void CheckRows(std::int64_t rows, std::int64_t columns, std::uint64_t pixelBytes, std::int64_t step,
               std::uint64_t halfRowsPerRow, std::uint64_t payloadBytes) {
    // Must come first: a negative value cast to unsigned below would become huge.
    if (rows < 0 || columns < 0 || step < 0) {
        KOR_THROW("An image header has " + std::to_string(rows) + " rows, " + std::to_string(columns) +
                  " columns and a step of " + std::to_string(step) + " bytes; none may be negative.");
    }
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(columns) * pixelBytes;
    // A longer step is allowed as row padding: 100 pixels of 3 bytes need a step of at least 300.
    if (static_cast<std::uint64_t>(step) < rowBytes) {
        KOR_THROW("An image header's step of " + std::to_string(step) + " bytes is shorter than its rows of " +
                  std::to_string(rowBytes) + " bytes.");
    }
    // The last row counts with its full step, padding included. A YUV420 frame of 480 rows with
    // step 640 needs 480 * 640 * 3 / 2 = 460800 bytes. For 32-bit rows and steps the product stays
    // below 2^64, even times 3.
    const std::uint64_t needed =
        static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(step) * halfRowsPerRow / 2;
    // Surplus bytes are accepted, and a header with no rows needs none.
    if (payloadBytes < needed) {
        KOR_THROW("An image buffer holds " + std::to_string(payloadBytes) + " bytes, but its header announces " +
                  std::to_string(needed) + ".");
    }
}

void CheckMatrix(std::int32_t rows, std::int32_t columns, std::int32_t type, std::int32_t step,
                 std::uint64_t payloadBytes) {
    CheckRows(rows, columns, PixelBytes(type), step, PackedHalfRows, payloadBytes);
}

} // namespace

std::uint64_t PixelBytes(std::int32_t type) {
    // Depth in the low 3 bits (8U, 8S, 16U, 16S, 32S, 32F, 64F, 16F), channels minus 1 above.
    constexpr std::uint64_t depthBytes[] = {1, 1, 2, 2, 4, 4, 8, 2};
    constexpr std::int32_t maximumChannels = 512;
    // Keeps the code within 0 to 4095, so the shift below gives at most 512 channels.
    if (type < 0 || type >= 8 * maximumChannels) {
        KOR_THROW("An image header names the pixel type " + std::to_string(type) + ", which is no matrix type.");
    }
    // Type 16 has depth 0 and 16 >> 3 = 2, so it is 3 channels of 1 byte: 3 bytes.
    return depthBytes[type & 7] * static_cast<std::uint64_t>((type >> 3) + 1);
}

int RawChannels(const CaptureImage& header) {
    return header.grayscale ? 1 : 3;
}

void CheckPayload(const CaptureImage& header, std::uint64_t payloadBytes) {
    if (header.codec != ::Kor::Sorn::Settings::CaptureImage::raw) {
        return;
    }
    // Raw channels are 8 bits each, so the channel count is also the bytes per pixel.
    CheckRows(header.height, header.width, static_cast<std::uint64_t>(RawChannels(header)), header.step,
              PackedHalfRows, payloadBytes);
}

void CheckPayload(const Image& header, std::uint64_t payloadBytes) {
    CheckMatrix(header.height, header.width, header.type, header.step, payloadBytes);
}

void CheckPayload(const TestImage& header, std::uint64_t payloadBytes) {
    CheckMatrix(header.rows, header.cols, header.type, header.step, payloadBytes);
}

void CheckPayload(const ScanCapture& header, std::uint64_t payloadBytes) {
    CheckMatrix(header.rows, header.cols, header.type, header.step, payloadBytes);
}

void CheckPayload(const VideoFrame& header, std::uint64_t payloadBytes) {
    if (header.codec != Video::RAW) {
        return;
    }
    switch (header.format) {
    case Video::RGB565:
        CheckRows(header.height, header.width, 2, header.step, PackedHalfRows, payloadBytes);
        return;
    case Video::RGB888:
    case Video::BGR888:
        CheckRows(header.height, header.width, 3, header.step, PackedHalfRows, payloadBytes);
        return;
    case Video::YUV420:
        // The step is that of the full-size grey plane, one byte per pixel; the extra half row
        // covers both colour planes.
        CheckRows(header.height, header.width, 1, header.step, PlanarYuvHalfRows, payloadBytes);
        return;
    // Without a known format the pixel size is unknown, so the frame is refused instead of passing
    // unchecked.
    default:
        KOR_THROW("A raw video frame has no known pixel format.");
    }
}

} // namespace Kor::Sorn::Descriptors
