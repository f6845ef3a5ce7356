/*
 * Provides the calibration task functions of the test scanner. Both calibrations go through their
 * image pairs pose by pose: SendPair sends a pair to the client, the same images go into a real
 * calibrator, and WaitUntilTaken can hold back the next pair. The calibrator's report becomes the
 * task's Output. The pacing directory _pacedBy is shared between tasks: PaceCalibration sets it
 * and WaitUntilTaken copies it, both under _mutex. The turntable calibration reads the camera
 * calibration file, so that file has to be there first.
 */
#include "TestScanner/CalibrationFlows.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/TurntableCalibrator.h"
#include "Kor/Sorn/Descriptors/Calibration.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"
#include "Support/Patience.h"
#include "Support/PlannedCardCaptures.h"
#include "Support/TurntableScene.h"

namespace Kor::Testing {

namespace {

using Sorn::Calibration::CameraCalibrator;
using WebSocket::Task;

// The step is the bytes from one row to the next, which a receiver needs to find the rows in the
// buffer: 640 columns of three 8-bit channels without padding give 1920.
nlohmann::json TestImageHeader(const cv::Mat& image, int focus) {
    return {{"rows", image.rows}, {"cols", image.cols}, {"type", image.type()},
            {"step", static_cast<int>(image.step)}, {"focus", focus}};
}

// The plan's targets as a scanner reports them: each camera's outline, flattened.
nlohmann::json CaptureTargetDescriptors() {
    auto targets = nlohmann::json::array();
    for (const auto& target : CameraCalibrator::CaptureTargets()) {
        Sorn::Descriptors::Calibration::CaptureTarget descriptor;
        descriptor.camera = target.camera;
        for (const auto& quad : target.quads) {
            for (const auto& point : quad) {
                // Points go in as x then y with no separators, so (1, 2) and (3, 4) become 1, 2,
                // 3, 4.
                descriptor.quads.insert(descriptor.quads.end(), {point.x, point.y});
            }
        }
        targets.push_back(descriptor);
    }
    return targets;
}

// The scene is built on the first call and kept for later ones; initialization of a local static
// is thread-safe.
const TurntableScene& Scene() {
    static const TurntableScene scene(1, RigCameras());
    return scene;
}

// Progress messages of the calibrator are dropped; only its final report is returned.
std::string Report(Sorn::Calibration::Calibrator& calibrator) {
    return calibrator.Calibrate([](const std::string&) {}, 0, 5.0, 2.0);
}

} // namespace

CalibrationFlows::CalibrationFlows(Sorn::ProcessingServer& server, const Sorn::Workspace& workspace,
                                   std::string& factoryLogsDirectory)
    : _server(server), _workspace(workspace), _factoryLogsDirectory(factoryLogsDirectory) {}

CalibrationFlows::~CalibrationFlows() = default;

// Entries of the same name are replaced. Most of the functions capture this, so the object must
// outlive the map and its copies.
void CalibrationFlows::Add(Sorn::ProcessingServer::TaskFunctions& functions) {
    functions["CalibrationCaptureTargets"] = [](Connection&, Task& task) {
        task["Output"] = CaptureTargetDescriptors();
    };
    functions["CalibrateCameras"] = [this](Connection& connection, Task& task) { CalibrateCameras(connection, task); };
    functions["CalibrateTurntable"] = [this](Connection& connection, Task& task) {
        CalibrateTurntable(connection, task);
    };
    functions["PaceCalibration"] = [this](Connection&, Task& task) {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto& input = task.at("Input");
        // A string turns pacing on and null turns it off. A missing Input or one of another type
        // throws and leaves the previous setting in place.
        _pacedBy = input.is_null() ? std::nullopt : std::optional<std::string>(input.get<std::string>());
    };
    functions["DownloadCalibrationData"] = [this](Connection& connection, Task& task) {
        const std::string bytes = "calibration data";
        _server.SendBuffer(connection, WebSocket::Buffer::Message(task, 0, bytes.size()), bytes.data(), bytes.size());
    };
    functions["ProcessCalibrationData"] = [this](Connection& connection, Task& task) {
        const int count = task.at("Input").get<int>();
        // Buffers are handled strictly in turn: "abc" comes back as "cba" under the same index
        // before the next one is awaited. A count of zero sends nothing.
        for (int index = 0; index < count; ++index) {
            auto bytes = _server.GetBuffer(connection, task, index, patientMilliseconds).data;
            std::reverse(bytes.begin(), bytes.end());
            _server.SendBuffer(connection, WebSocket::Buffer::Message(task, index, bytes.size()), bytes.data(),
                               bytes.size());
        }
    };
    functions["ExportFactoryCalibrationLogs"] = [this](Connection& connection, Task& task) {
        _server.ExportFactoryCalibrationLogs(connection, task);
    };
    functions["FactoryCalibrationLogs"] = [this](Connection&, Task& task) {
        // Only records the path; no logs are written here.
        _factoryLogsDirectory = task.at("Input").get<std::string>();
    };
    // This task and the next are accepted without any work, and no Output is set.
    functions["CaptureCalibrationImage"] = [](Connection&, Task&) {};
    functions["DetectCalibrationCard"] = [](Connection&, Task&) {};
    functions["UploadCalibrationResult"] = [this](Connection& connection, Task& task) {
        const auto buffer = _server.GetBuffer(connection, task, 0, patientMilliseconds);
        // The name is fixed, so a later upload goes to the same path as an earlier one.
        Sorn::WriteBinary(_workspace.WorkspaceDirectory() + "/UploadedCalibrationResult", buffer.data);
    };
}

void CalibrationFlows::CalibrateCameras(Connection& connection, Task& task) {
    // The default makes an absent Input compare as null, so it runs the normal flow. The failure
    // comes before any image is sent.
    if (task.value("Input", nlohmann::json()) == "fail") {
        throw std::runtime_error("The cards were not found.");
    }
    const auto& plan = PlannedCardCaptures();
    CameraCalibrator calibrator(Sorn::Workspace::CameraCalibrationBasename() + Sorn::Workspace::JsonExtension(),
                                _workspace.CameraCalibrationDirectory(),
                                _workspace.TemporaryCameraCalibrationDirectory(),
                                Sorn::Calibration::DefaultCards());
    // Captures alternate between camera 0 and camera 1, so pose 3 is at positions 6 and 7. Ten
    // captures make five poses, and an odd one at the end would be left out.
    const int total = static_cast<int>(plan.captures.size() / 2);
    for (int pose = 0; pose < total; ++pose) {
        const auto& first = plan.captures[static_cast<std::size_t>(2 * pose)];
        const auto& second = plan.captures[static_cast<std::size_t>(2 * pose + 1)];
        SendPair(connection, task, pose, total, first.image, second.image, first.focus);
        // The calibrator gets the very images the client was sent, so Output describes the same
        // captures.
        calibrator.AddCapture(first.image, first.focus, 0, pose);
        calibrator.AddCapture(second.image, second.focus, 1, pose);
        // With five poses it waits after poses 0 to 3; no pair follows the last, so nothing could
        // displace it.
        if (pose + 1 < total) {
            WaitUntilTaken(pose, first.focus);
        }
    }
    task["Output"] = Report(calibrator);
}

void CalibrationFlows::CalibrateTurntable(Connection& connection, Task& task) {
    const auto& scene = Scene();
    // Read anew for each task, so a camera calibration saved since the last run is used.
    const auto cameras = Sorn::ReadCameraCalibration(_workspace.CameraCalibrationFilename());
    Sorn::Calibration::TurntableCalibrator calibrator(
        Sorn::Workspace::TurntableCalibrationBasename() + Sorn::Workspace::JsonExtension(),
        _workspace.TurntableCalibrationDirectory(), _workspace.TemporaryTurntableCalibrationDirectory(),
        Sorn::Calibration::DefaultCards(), cameras.cameras, false);
    // The scene's images are paired like the planned captures: pose p has camera 0 at 2p and
    // camera 1 at 2p + 1.
    const int total = static_cast<int>(scene.images.size() / 2);
    for (int pose = 0; pose < total; ++pose) {
        const auto& first = scene.images[static_cast<std::size_t>(2 * pose)].image;
        const auto& second = scene.images[static_cast<std::size_t>(2 * pose + 1)].image;
        SendPair(connection, task, pose, total, first, second, turntableSceneFocus);
        calibrator.AddCapture(first, turntableSceneFocus, 0, pose);
        calibrator.AddCapture(second, turntableSceneFocus, 1, pose);
        if (pose + 1 < total) {
            WaitUntilTaken(pose, turntableSceneFocus);
        }
    }
    task["Output"] = Report(calibrator);
}

void CalibrationFlows::SendPair(Connection& connection, Task& task, int pose, int total, const cv::Mat& first,
                                const cv::Mat& second, int focus) {
    _server.CheckForCancel();
    // Goes out before the pair and counts from zero, so five poses report 0 to 4 of 5.
    _server.SendProgress(connection, task, "CalibrationCapture", {pose, total, "Capture"});
    // The camera number is also the buffer index, so every pair of a task uses indexes 0 and 1
    // again. That is why a paced client must have taken one pair before the next is sent.
    int camera = 0;
    for (const cv::Mat* image : {&first, &second}) {
        // Counts whole rows with any padding, to agree with the step in the header: 1920 bytes by
        // 480 rows are 921600. The image data must be one block laid out by that step.
        const std::size_t size = image->step * static_cast<std::size_t>(image->rows);
        auto header = WebSocket::Buffer::Message(task, camera++, size);
        header["Buffer"]["Descriptor"] = TestImageHeader(*image, focus);
        _server.SendBuffer(connection, header, image->data, size);
    }
}

// Returns at once without pacing; otherwise polls for the file the client saves. The directory
// must not hold a capture of the same focus and pose from an earlier run, because that file would
// end the wait immediately.
void CalibrationFlows::WaitUntilTaken(int pose, int focus) {
    std::optional<std::string> directory;
    {
        // The lock covers only the copy, so PaceCalibration is not blocked during the wait. A
        // change made meanwhile takes effect from the next pair.
        std::lock_guard<std::mutex> lock(_mutex);
        directory = _pacedBy;
    }
    if (!directory) {
        return;
    }
    // The client saves camera 0's image once it has taken the pair out of its buffer store.
    const auto taken = Sorn::Calibration::Calibrator::CaptureFilename(*directory, 0, focus, pose, ".jpg");
    const auto end = std::chrono::steady_clock::now() + patientTime;
    while (!std::filesystem::exists(taken)) {
        // Checked on every turn, so a cancellation is noticed during the wait and not only at the
        // next pair.
        _server.CheckForCancel();
        // Bounds the wait, so a client that stops saving images fails the task with the pose
        // named.
        if (std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("The client did not take calibration pair " + std::to_string(pose) + ".");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace Kor::Testing
