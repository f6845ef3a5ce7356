#pragma once

#include <vector>

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/Pose.h"

namespace Kor::Calibration::Internal {

// Bundle adjustment of the turntable model over every usable observation: the turntable pose,
// the card on the turntable (its rotation and the x, y of its translation; z is neither read nor
// written) and the camera values that the flag bits leave free, written in place. The angles
// (radians) take part but are held, so they come back bit for bit. Throws std::out_of_range for
// an observation whose camera or capture index lies outside the lists, or whose focus value has
// no entry in a placed camera, before anything changes; and Kor::Exception when the solver does
// not converge, leaving the values where the solver stopped.
void RefineTurntable(Kor::Pose& turntablePose, Kor::Pose& objectPose, std::vector<TurntableAngle>& angles,
                     std::vector<Camera>& cameras, const std::vector<Observation>& observations);

} // namespace Kor::Calibration::Internal
