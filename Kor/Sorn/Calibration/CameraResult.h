#pragma once

#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Json.h"

namespace Kor::Sorn::Calibration {

// The outcome of a camera calibration run: the calibrated cameras, indexed by camera number,
// and how well they explain the run's observations.
struct CameraResult {
    std::vector<Kor::Calibration::Camera> cameras;
    Kor::Calibration::ReprojectionErrors reprojectionErrors;
};

// Sets "cameras" and "reprojectionError" ("allCameras", "perCamera") of the target. Both arrays
// are always written, also when empty, so that a reader never has to guess an omitted list.
void to_json(json& target, const CameraResult& result);

} // namespace Kor::Sorn::Calibration
