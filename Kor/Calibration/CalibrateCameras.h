#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"

namespace Kor::Calibration {

// Calibrates the cameras from the card corners they observed: the intrinsics of every focus
// value, one radial distortion per camera, every camera's pose in the frame of camera 0 (whose
// input pose stays) and the pose of every object. Objects is resized to one entry per object
// index up to the largest observed; indexes no observation uses stay not found. The progress
// function, when set, is told before every bundle adjustment.
void CalibrateCameras(std::vector<Camera>& cameras, std::vector<Object>& objects,
                      const std::vector<Observation>& observations,
                      const std::function<void(const std::string&)>& progress = {},
                      int minimumObjectsPerCamera = 1, int minimumPointsPerObject = 8);

// The largest object index that a calibration accepts, so that a damaged or hostile observation
// file cannot make it allocate without bound.
constexpr int largestObjectIndex = 1000000;

} // namespace Kor::Calibration
