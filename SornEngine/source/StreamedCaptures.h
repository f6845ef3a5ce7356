#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "Kor/Sorn/Descriptors/ScanCapture.h"
#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Sorn::Descriptors {

// The engine's reader of the descriptor of a streamed camera image; the library only writes it.
// Starts from the default record and reads each key that is present, so a null descriptor gives
// the default record. Integers out of their member's range are refused, not wrapped.
void from_json(const nlohmann::json& source, ScanCapture& target);

} // namespace Kor::Sorn::Descriptors

namespace Kor::Sorn {

// The received bytes of a camera image as an image of its descriptor's geometry, without a
// copy: the bytes must outlive the result. A step of 0 means packed rows. Throws Kor::Exception
// before wrapping anything when the geometry is impossible or the bytes are fewer than its rows.
cv::Mat WrapCaptureImage(const Descriptors::ScanCapture& descriptor, std::string& bytes);

// A stereo capture for the camera-0 image of the descriptor, still without images; a texture
// capture has no pattern.
std::unique_ptr<ProcessingServer::StereoCapture> NewStereoCapture(const Descriptors::ScanCapture& descriptor);

// Whether the camera-1 image of the descriptor is the partner of the waiting capture: the same
// capture index and the same pattern (or both textures).
bool IsPartner(const ProcessingServer::StereoCapture& capture, const Descriptors::ScanCapture& descriptor);

} // namespace Kor::Sorn
