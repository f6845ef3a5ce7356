#pragma once

#include <vector>

#include "Kor/Calibration/Internal/Camera.h"

namespace Kor::Testing {

// Values of a camera that a refinement must leave bit for bit as they were; every other pose,
// radial and intrinsic value of the camera must have moved.
struct Held {
    bool pose = false;
    std::vector<int> radial;
    std::vector<int> intrinsics;
};

void ExpectHolds(const Calibration::Internal::Camera& before, const Calibration::Internal::Camera& after, int focus,
                 const Held& held);

} // namespace Kor::Testing
