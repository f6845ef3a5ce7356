#pragma once

#include <vector>

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"

namespace Kor::Calibration::Internal {

// Bundle adjustment of the placed cameras, their valid focus entries and the found objects over
// the reprojection error of every usable observation, holding what the flag bits fix. Camera 0,
// and any camera with FIX_EXTRINSICS, keeps its pose. The results are written in place.
// Throws std::out_of_range for an observation whose camera or object index lies outside the
// lists (or whose focus value has no entry in a placed camera), before anything changes, and
// Kor::Exception when the solver does not converge.
void RefineCameras(std::vector<Camera>& cameras, std::vector<Object>& objects,
                   const std::vector<Observation>& observations);

// The version text of the gflags library.
const char* GFlagsVersionString();

} // namespace Kor::Calibration::Internal
