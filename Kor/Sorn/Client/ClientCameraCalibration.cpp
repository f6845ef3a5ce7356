/*
 * Runs camera calibration as one long task that is advanced by polling. CalibrateCameras starts
 * it, and repeated calls to Update then follow its progress, feed image pairs to the local
 * calibrator when the client processes, and finish up once the task ends. _calibrateCamerasTask
 * doubles as the running flag: it is empty when no calibration is under way. _captureTargetIndex
 * carries the latest progress to the pair recorded next.
 */
#include <iostream>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Client/ClientCalibrationSteps.h"

namespace Kor::Sorn {

namespace {

constexpr int captureTargetsMilliseconds = 5000;
constexpr int finishedMilliseconds = 5000;
constexpr double maximumRmse = 5.0;
constexpr double maximumMedian = 2.0;

// The copy of a camera calibration result kept for comparison, e.g. Cameras.client.json.
std::string CameraResultCopy(const Workspace& workspace, const std::string& side) {
    return workspace.CameraCalibrationDirectory() + "/" + Workspace::CameraCalibrationBasename() + "." + side +
           ".json";
}

} // namespace

void Client::CalibrateCameras() {
    if (!_calibrateCamerasTask.empty()) {
        KOR_THROW("Assertion failed: _calibrateCamerasTask.empty()");
    }
    const auto targets = SendCompleted(SornTask::CalibrationCaptureTargets, std::nullopt, captureTargetsMilliseconds);
    _captureTargets = targets.Output<std::vector<Descriptors::Calibration::CaptureTarget>>();
    // The local calibrator is set up before the task is sent, so it is ready for the first pair,
    // and a missing card 0 stops the call before the scanner starts.
    if (_processOnClient) {
        DownloadFile(_workspace.CalibrationCardFilename());
        const auto cards = ReadCalibrationCards(_workspace, _workspace.CalibrationCardFilename());
        _cameraCalibrator = Calibration::CameraCalibrator(
            Workspace::CameraCalibrationBasename() + Workspace::JsonExtension(), _workspace.CameraCalibrationDirectory(),
            _workspace.TemporaryCameraCalibrationDirectory(), {cards.at(0)});
    }
    _calibrateCamerasTask = SendNewTask(SornTask::CalibrateCameras);
}

void Client::UpdateCameraCalibration() {
    if (_calibrateCamerasTask.empty()) {
        return;
    }
    // Kept so that the progress and state after the update can be compared with those before it.
    const WebSocket::Task before = _calibrateCamerasTask;
    if (!WaitForUpdate(_calibrateCamerasTask, 0)) {
        // Image buffers are polled even when the task itself has no news, since a pair can be
        // waiting without a task update.
        if (_processOnClient) {
            AddLocalCalibrationPair();
        }
        return;
    }
    const auto progress = _calibrateCamerasTask.Progress();
    if (!progress.empty() && progress != before.Progress()) {
        const auto& latest = progress.begin()->second;
        std::cout << latest.step << " : [" << latest.current << ", " << latest.total << "]" << std::endl;
        // Must be set before AddLocalCalibrationPair runs below, which uses it as the pose of the
        // pair.
        _captureTargetIndex = latest.current;
    }
    const auto state = _calibrateCamerasTask.State();
    if (state == before.State()) {
        if (_processOnClient) {
            AddLocalCalibrationPair();
        }
        return;
    }
    // The last pair has to be recorded before finishing: it triggers the local calibration, whose
    // result file is uploaded when only the client processes.
    if (_processOnClient) {
        AddLocalCalibrationPair();
    }
    if (state == WebSocket::TaskState::Completed) {
        FinishCameraCalibration(_calibrateCamerasTask);
    }
    if (static_cast<int>(state) >= static_cast<int>(WebSocket::TaskState::Completed)) {
        GetFinishedTask(_calibrateCamerasTask, Scaled(finishedMilliseconds));
        // An empty task lets CalibrateCameras start again. This also happens after a failed or
        // cancelled run, not just a completed one.
        _calibrateCamerasTask = WebSocket::Task();
        _captureTargetIndex = -1;
    }
}

void Client::AddLocalCalibrationPair() {
    if (!WaitForBuffers(_calibrateCamerasTask, {0, 1}, 0)) {
        return;
    }
    // The pair shows the capture target that the latest progress asked for.
    AddCalibrationPair(_cameraCalibrator, GetBuffers(_calibrateCamerasTask, {0, 1}, 0), _captureTargetIndex);
    // A pair adds two captures, one per camera, so 10 targets would need 20 captures. Testing for
    // equality runs the calibration when the last pair arrives, not on earlier ones.
    if (_cameraCalibrator.CaptureCount() == 2 * Calibration::CameraCalibrator::CaptureTargets().size()) {
        _cameraCalibrator.Calibrate([](const std::string&) {}, 0, maximumRmse, maximumMedian);
        CopyCalibrationResult(_workspace.CameraCalibrationFilename(), CameraResultCopy(_workspace, "client"));
    }
}

void Client::FinishCameraCalibration(const WebSocket::Task& task) {
    ShareCalibrationResult(task, _workspace.CameraCalibrationFilename(), CameraResultCopy(_workspace, "server"));
    std::cout << "Camera calibration complete." << std::endl;
}

// When both sides process, the download overwrites the client's result in the workspace. The
// client copy made earlier and the server copy made here keep the two comparable.
void Client::ShareCalibrationResult(const WebSocket::Task& completed, const std::string& result,
                                    const std::string& serverCopy) {
    if (_processOnServer) {
        std::cout << completed.Output<std::string>() << "\n\n";
        DownloadFile(result);
        CopyCalibrationResult(result, serverCopy);
    } else {
        UploadFile(result);
    }
}

// Polls with zero timeouts and takes at most one message per call, so it has to be called
// regularly for a calibration to advance.
void Client::Update() {
    nlohmann::json message;
    if (WaitForMessage(message, 0) && message.is_object() && message.contains("HasTurntable")) {
        std::cout << (message.at("HasTurntable").get<bool>() ? "Turntable connected." : "Turntable disconnected.")
                  << std::endl;
    }
    UpdateCameraCalibration();
    RemoveFinishedTasks();
}

void Client::CancelCameraCalibration() {
    // The task stays set here; UpdateCameraCalibration clears it when the ended state arrives, and
    // until then a new calibration is refused.
    if (!_calibrateCamerasTask.empty()) {
        CancelTask(_calibrateCamerasTask);
    }
}

} // namespace Kor::Sorn
