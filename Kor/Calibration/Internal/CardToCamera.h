#pragma once

#include <vector>

#include <opencv2/core/matx.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/Pose.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::Calibration::Internal {

// Card-to-camera transforms of every camera and object (entry camera · objects + object): the
// inverted camera pose after the object pose; the identity for an object that is not found.
std::vector<Kor::RigidTransform> ObjectToCameraTransforms(const std::vector<Calibration::Camera>& cameras,
                                                          const std::vector<Object>& objects);

// The card-to-world transform of a turntable capture: turntable · Rz(degrees) · object.
Kor::RigidTransform TurntableCardToWorld(const Kor::Pose& turntablePose, const Kor::Pose& objectPose, double degrees);

// Card-to-camera transforms of every camera and turntable capture (entry camera · captures +
// capture); the identity stands in for a capture without an angle.
std::vector<Kor::RigidTransform> TurntableToCameraTransforms(const Kor::Pose& turntablePose,
                                                             const Kor::Pose& objectPose,
                                                             const std::vector<TurntableAngle>& angles,
                                                             const std::vector<Calibration::Camera>& cameras);

// The pixel where the camera shows the observation's card point, through the focus entry of the
// observation's focus value (std::out_of_range when it has none).
cv::Vec2d ProjectObservation(const Calibration::Camera& camera, const Observation& observation,
                             const Kor::RigidTransform& cardToCamera);

} // namespace Kor::Calibration::Internal
