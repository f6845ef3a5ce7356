/*
 * Builds on disk the workspace that scan tests run against, and makes scans and requests from it.
 * The constructor writes camera and turntable calibration files for one rig, and MakeScan hands
 * their paths, with the matching focus, to a new scan. TurntableRequest and CaptureRequest each
 * fill one part of the settings and leave the rest as it is by default, so a test adds just what
 * it varies.
 */
#include "Kor/Sorn/Scan/ScanFixture.h"

#include <algorithm>
#include <filesystem>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/Calibration/CameraResult.h"
#include "Kor/Sorn/Calibration/TurntableResult.h"

namespace Kor::Testing {
namespace {

// Stores the parameters under the same focus that MakeScan passes, so the scan asks for a focus
// the file holds. The baseline shifts the camera along x only; the constructor uses 0 and -160.
Calibration::Camera CalibratedCamera(double baseline) {
    Calibration::Camera camera;
    camera.resolution = {ScanWorkspace::cameraWidth, ScanWorkspace::cameraHeight};
    camera.translation = {baseline, 0, 0};
    Calibration::FocusParameters parameters;
    parameters.focalLength = {1500, 1501};
    parameters.principalPoint = {640, 480};
    camera.focusParameters.emplace(ScanWorkspace::focus, parameters);
    return camera;
}

// perCamera holds two entries to match the two cameras that the constructor writes.
Calibration::ReprojectionErrors SmallErrors() {
    Calibration::ReprojectionErrors errors;
    errors.allCameras.count = 10;
    errors.allCameras.rmse = errors.allCameras.median = errors.allCameras.mean = 0.3;
    errors.allCameras.stddev = errors.allCameras.min = errors.allCameras.max = 0.1;
    errors.perCamera = {errors.allCameras, errors.allCameras};
    return errors;
}

} // namespace

ScanWorkspace::ScanWorkspace() {
    const std::vector<Calibration::Camera> cameras = {CalibratedCamera(0), CalibratedCamera(-160)};
    // The temporary scan directory is not created here, so a test that needs it beforehand creates
    // it itself.
    std::filesystem::create_directories(ScansDirectory());
    std::filesystem::create_directories(std::filesystem::path(CameraCalibrationFilename()).parent_path());
    std::filesystem::create_directories(std::filesystem::path(TurntableCalibrationFilename()).parent_path());
    WriteJson(CameraCalibrationFilename(), json(Sorn::Calibration::CameraResult{cameras, SmallErrors()}), 4);
    const Sorn::Turntable turntable = CalibratedTurntable();
    Pose pose;
    pose.rotation = turntable.rotation;
    pose.translation = turntable.translation;
    WriteJson(TurntableCalibrationFilename(),
              json(Sorn::Calibration::TurntableResult(pose, Pose(), {}, cameras, SmallErrors())), 4);
}

std::unique_ptr<Sorn::Scan> ScanWorkspace::MakeScan(const Sorn::Settings::Scan& settings) const {
    return std::make_unique<Sorn::Scan>(focus, focus, ScansDirectory(), TemporaryDirectory(), CardsFilename(),
                                        CameraCalibrationFilename(), TurntableCalibrationFilename(), settings);
}

Sorn::Turntable ScanWorkspace::CalibratedTurntable() {
    // The turntable's z axis, (0, -cos 30, -sin 30) in camera axes, points up and towards the cameras.
    return Sorn::Turntable{{120 * M_PI / 180, 0, 0}, {0, 80, 500}};
}

std::vector<std::string> ScanWorkspace::Files() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(_root.Path())) {
        files.push_back(std::filesystem::relative(entry.path(), _root.Path()).string());
    }
    // Directory iteration has no defined order; sorting lets two listings be compared with ==.
    std::sort(files.begin(), files.end());
    return files;
}

// Values pass through unchecked: 100 scans over 360 degrees stay 100 here, and the scan itself
// cuts them to 72.
Sorn::Settings::Scan TurntableRequest(int sweep, int scans) {
    Sorn::Settings::Scan request;
    request.turntable.emplace();
    request.turntable->sweep = sweep;
    request.turntable->scans = scans;
    return request;
}

Sorn::Settings::Scan CaptureRequest(bool texture, bool calibrationCard) {
    Sorn::Settings::Scan request;
    request.capture.emplace();
    request.capture->texture = texture;
    request.capture->calibrationCard = calibrationCard;
    return request;
}

} // namespace Kor::Testing
