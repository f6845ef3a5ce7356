#pragma once

#include <array>
#include <string>
#include <vector>

#include "Kor/Calibration/Camera.h"

namespace Kor::Sorn::Calibration {

// The messages of the camera initialisation, kept together so that callers and tests quote
// the same texts.
inline std::string NoCapturesForCameraMessage(int cameraIndex) {
    return "Cannot calibrate cameras. There are no captures for camera " + std::to_string(cameraIndex) + ".";
}
inline const char* const IntrinsicGuessNotSetMessage =
    "Cannot calibrate using the initial intrinsic camera parameters.  They have not been set.";

// The starting cameras of a calibration: per input camera its pose, radial distortion and
// resolution, and one focus entry for every focus value it was captured at. The intrinsics start
// at zero unless the flags ask to start from the given cameras' intrinsics (USE_INTRINSIC_GUESS).
// Every camera and focus entry carries the flags. Captures are {camera index, focus, pose index};
// one whose camera index has no camera throws std::out_of_range.
std::vector<Kor::Calibration::Camera> InitializeCameras(const std::vector<Kor::Calibration::Camera>& cameras,
                                                        const std::vector<std::array<int, 3>>& captures,
                                                        int flags);

} // namespace Kor::Sorn::Calibration
