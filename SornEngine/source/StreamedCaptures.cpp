/*
 * Turns the JSON header and raw bytes of a streamed camera image into an OpenCV view, and pairs
 * the two images of a stereo capture. The descriptor is read first, then its geometry is checked
 * against the bytes before they are wrapped. NewStereoCapture also defines which fields count for
 * a match, since IsPartner builds its comparison from it.
 */
#include "StreamedCaptures.h"

#include <cstdint>
#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Sorn/Descriptors/PixelPayload.h"

namespace Kor::Sorn::Descriptors {

void from_json(const nlohmann::json& source, ScanCapture& target) {
    // Resetting first keeps values of an earlier image out of a reused record. A refused value
    // throws midway, leaving the keys read before it already stored.
    target = ScanCapture();
    if (source.is_null()) {
        return;
    }
    const std::pair<const char*, std::int32_t*> integers[] = {
        {"rows", &target.rows},         {"cols", &target.cols},   {"type", &target.type},
        {"step", &target.step},         {"camera", &target.camera}, {"focus", &target.focus},
        {"index", &target.index},       {"orientation", &target.orientation},
        {"frequency", &target.frequency}, {"phase", &target.phase},
    };
    for (const auto& [key, member] : integers) {
        if (const auto value = source.find(key); value != source.end()) {
            *member = JsonChecks::ReadInteger<std::int32_t>(*value);
        }
    }
    if (const auto angle = source.find("angle"); angle != source.end()) {
        target.angle = JsonChecks::ReadDouble(*angle);
    }
    if (const auto texture = source.find("texture"); texture != source.end()) {
        target.texture = JsonChecks::ReadBoolean(*texture);
    }
}

} // namespace Kor::Sorn::Descriptors

namespace Kor::Sorn {

cv::Mat WrapCaptureImage(const Descriptors::ScanCapture& descriptor, std::string& bytes) {
    Descriptors::ScanCapture geometry = descriptor;
    const std::uint64_t pixelBytes = Descriptors::PixelBytes(descriptor.type);
    // A negative width is kept out of the unsigned cast, which would turn it into a huge number,
    // and goes to CheckPayload with the step still 0. Otherwise 640 columns of 3 bytes give a step
    // of 1920.
    if (geometry.step == 0 && geometry.cols >= 0) {
        const std::uint64_t packed = static_cast<std::uint64_t>(geometry.cols) * pixelBytes;
        if (packed > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            KOR_THROW("An image header has rows of " + std::to_string(packed) + " bytes, more than an image row holds.");
        }
        geometry.step = static_cast<std::int32_t>(packed);
    }
    // Checks the copy, whose step is already filled in, not the descriptor, where 0 may still
    // stand for packed rows.
    Descriptors::CheckPayload(geometry, bytes.size());
    // OpenCV addresses rows in whole channel values.
    const std::uint64_t channelBytes = pixelBytes / static_cast<std::uint64_t>((descriptor.type >> 3) + 1);
    if (static_cast<std::uint64_t>(geometry.step) % channelBytes != 0) {
        KOR_THROW("An image header's step of " + std::to_string(geometry.step) +
                  " bytes is no multiple of its channel size of " + std::to_string(channelBytes) + " bytes.");
    }
    // Tested only after the checks, so an empty image with an impossible header is still refused.
    if (geometry.rows == 0 || geometry.cols == 0) {
        return cv::Mat();
    }
    return cv::Mat(geometry.rows, geometry.cols, geometry.type, bytes.data(), static_cast<std::size_t>(geometry.step));
}

std::unique_ptr<ProcessingServer::StereoCapture> NewStereoCapture(const Descriptors::ScanCapture& descriptor) {
    auto capture = std::make_unique<ProcessingServer::StereoCapture>();
    capture->index = descriptor.index;
    capture->texture = descriptor.texture;
    // Pattern values sent along with a texture are left out, so the capture keeps its defaults for
    // them.
    if (!descriptor.texture) {
        capture->orientation = descriptor.orientation;
        capture->frequency = descriptor.frequency;
        capture->phase = descriptor.phase;
        capture->angle = descriptor.angle;
    }
    return capture;
}

bool IsPartner(const ProcessingServer::StereoCapture& capture, const Descriptors::ScanCapture& descriptor) {
    // Building a capture from the descriptor applies the same texture rule to both sides: two
    // textures of index 4 match even if their headers give different phases. The angle is not
    // compared.
    const auto partner = NewStereoCapture(descriptor);
    return partner->index == capture.index && partner->texture == capture.texture &&
           partner->orientation == capture.orientation && partner->frequency == capture.frequency &&
           partner->phase == capture.phase;
}

} // namespace Kor::Sorn
