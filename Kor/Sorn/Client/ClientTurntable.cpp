/*
 * Runs the turntable calibration on the server and, when client processing is on, computes it here
 * as well from the same image pairs. The input files are downloaded before the task starts; the
 * pairs are then taken from the running task, and only afterwards is its completion awaited and
 * the result shared. Copies named after each side allow the two results to be compared.
 */
#include "Kor/Sorn/Calibration/TurntableCalibrator.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Client/ClientCalibrationSteps.h"

namespace Kor::Sorn {

namespace {

constexpr int turntableMilliseconds = 300000;
constexpr int pairMilliseconds = 30000;
// The client takes exactly this many image pairs from the task, two buffers for each pose.
constexpr int turntablePoses = 7;

// The copy of the turntable result kept for comparison. It holds the JSON result, although
// tools that compare the two sides look for these names.
std::string TurntableResultCopy(const Workspace& workspace, const std::string& side) {
    return workspace.TurntableCalibrationDirectory() + "/turntable." + side + ".xml";
}

} // namespace

void Client::CalibrateTurntable() {
    if (_processOnClient) {
        DownloadFile(_workspace.CalibrationCardFilename());
        DownloadFile(_workspace.CameraCalibrationFilename());
    }
    // The task is only started here, not awaited, because the client must take its image pairs
    // before waiting for the end.
    auto task = SendTask(SornTask::Name(SornTask::CalibrateTurntable));
    if (_processOnClient) {
        ProcessTurntableCalibration(task);
    }
    // These five minutes start after the client's own processing, not when the task is sent.
    const auto completed = WaitCompleted(task, turntableMilliseconds);
    ShareCalibrationResult(completed, _workspace.TurntableCalibrationFilename(),
                           TurntableResultCopy(_workspace, "server"));
}

void Client::ProcessTurntableCalibration(WebSocket::Task& task) {
    const auto cameras = ReadCameraCalibration(_workspace.CameraCalibrationFilename());
    const auto cards = ReadCalibrationCards(_workspace, _workspace.CalibrationCardFilename());
    Calibration::TurntableCalibrator calibrator(
        Workspace::TurntableCalibrationBasename() + Workspace::JsonExtension(),
        _workspace.TurntableCalibrationDirectory(), _workspace.TemporaryTurntableCalibrationDirectory(), cards,
        cameras.cameras, false);
    for (int pose = 0; pose < turntablePoses; ++pose) {
        AddCalibrationPair(calibrator, GetBuffers(task, {0, 1}, Scaled(pairMilliseconds)), pose);
    }
    // The callback does nothing, so any text the calibrator passes to it is dropped.
    calibrator.Calibrate([](const std::string&) {}, 0, 5.0, 2.0);
    CopyCalibrationResult(_workspace.TurntableCalibrationFilename(), TurntableResultCopy(_workspace, "client"));
}

} // namespace Kor::Sorn
