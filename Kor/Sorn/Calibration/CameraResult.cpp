#include "Kor/Sorn/Calibration/CameraResult.h"

namespace Kor::Sorn::Calibration {

void to_json(json& target, const CameraResult& result) {
    json cameras = json::array();
    for (const auto& camera : result.cameras) {
        cameras.push_back(camera);
    }
    json perCamera = json::array();
    for (const auto& statistics : result.reprojectionErrors.perCamera) {
        perCamera.push_back(statistics);
    }
    json reprojection = json::object();
    reprojection["allCameras"] = result.reprojectionErrors.allCameras;
    reprojection["perCamera"] = std::move(perCamera);
    // Both keys are replaced together: the cameras are converted first, so a camera that cannot
    // be written leaves the target as it was.
    Kor::Internal::SetKey(target, "cameras", std::move(cameras));
    Kor::Internal::SetKey(target, "reprojectionError", std::move(reprojection));
}

} // namespace Kor::Sorn::Calibration
