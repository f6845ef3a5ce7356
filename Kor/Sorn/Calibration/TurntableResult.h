#pragma once

#include <vector>

#include "Kor/Calibration/Object.h"
#include "Kor/Core/Pose.h"
#include "Kor/Sorn/Calibration/CameraResult.h"

namespace Kor::Sorn::Calibration {

// The outcome of a turntable calibration run: the cameras and their reprojection errors as in a
// camera calibration, the turntable pose in the cameras' world, the card pose on the turntable at
// angle 0 and the turntable angle (degrees) of every capture pose index.
struct TurntableResult : CameraResult {
    TurntableResult(const Kor::Pose& turntable, const Kor::Pose& board,
                    const std::vector<Kor::Calibration::TurntableAngle>& angles,
                    const std::vector<Kor::Calibration::Camera>& cameras,
                    const Kor::Calibration::ReprojectionErrors& errors);

    Kor::Pose turntable;
    Kor::Pose board;
    std::vector<Kor::Calibration::TurntableAngle> angles;
};

// The camera result document plus "turntable", "board" (null for a zero pose) and "angles".
void to_json(json& target, const TurntableResult& result);

} // namespace Kor::Sorn::Calibration
