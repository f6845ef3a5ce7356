#pragma once

#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Json.h"

namespace Kor::Sorn::Calibration::Internal {

// The readers shared by the calibration result documents. A missing key fails with the JSON
// library's out-of-range error naming it, a wrong type with its type error; numbers out of their
// type's range or not finite are refused.
std::vector<Kor::Calibration::Camera> ReadCameras(const json& document);
Kor::Calibration::ReprojectionErrors ReadReprojectionErrors(const json& document);
std::vector<Kor::Calibration::TurntableAngle> ReadAngles(const json& document);

} // namespace Kor::Sorn::Calibration::Internal
