/*
 * Writes a rig's parameters as JSON calibration files and builds a rig for scan processing. Both
 * writers take their cameras from one helper, so the two files agree on them when given the same
 * rig and focus.
 */
#include "Support/SyntheticScanner/RigCalibration.h"

#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Calibration/TurntableResult.h"

namespace Kor::Testing {
namespace {

std::vector<Calibration::Camera> CalibrationCameras(const Rig& rig, int focus) {
    std::vector<Calibration::Camera> cameras;
    // The loop works on copies, so setting the focus leaves the caller's rig unchanged.
    for (Kor::Camera camera : rig.cameras) {
        camera.focus = focus;
        cameras.emplace_back(camera, 0);
    }
    return cameras;
}

} // namespace

void WriteCameraCalibration(const Rig& rig, int focus, const std::string& path) {
    Sorn::Calibration::CameraResult result;
    result.cameras = CalibrationCameras(rig, focus);
    WriteJson(path, json(result), 4);
}

void WriteTurntableCalibration(const Rig& rig, int focus, const Kor::Pose& turntable, const std::string& path) {
    const Kor::Pose board{{0.1, 0, 0}, {0, 0, 1}};
    const Sorn::Calibration::TurntableResult result(turntable, board, {}, CalibrationCameras(rig, focus), {});
    WriteJson(path, json(result), 4);
}

Rig ScanRig(cv::Size cameraSize) {
    Rig rig = Rig::Default(cameraSize, {854, 480});
    // Only the focal length depends on the field of view, so the default pose and principal point
    // stay.
    const double focalLength = FocalLength(46.0, 854);
    rig.projector.focalLength = {focalLength, focalLength};
    return rig;
}

} // namespace Kor::Testing
