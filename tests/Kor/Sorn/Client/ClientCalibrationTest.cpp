#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Kor/Core/Camera.h"
#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/Calibrator.h"
#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Calibration/CameraResult.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Client/ClientCalibrationSteps.h"
#include "Support/Patience.h"
#include "Support/PrivateNetwork.h"
#include "Support/SyntheticCalibration.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/TurntableScene.h"

namespace Kor::Testing {
namespace {

namespace fs = std::filesystem;
using WebSocket::TaskState;

// A client whose processing devices and calibration state a test can set and see.
class CalibrationClient : public TestClient {
public:
    using TestClient::TestClient;

    void ProcessOn(bool server, bool client) {
        _processOnServer = server;
        _processOnClient = client;
    }
    bool Calibrating() const { return !_calibrateCamerasTask.empty(); }
    int CaptureTargetIndex() const { return _captureTargetIndex; }
    std::size_t CaptureTargetCount() const { return _captureTargets.size(); }
    const Sorn::Workspace& Local() const { return _workspace; }

    // Waits until the server has changed the running camera calibration since Update last took
    // its changes, or the time-out has passed; false then.
    bool WaitForCalibrationChange(int timeoutMilliseconds) {
        if (!Calibrating()) {
            return false;
        }
        WebSocket::Task seen = _calibrateCamerasTask;
        return WaitForUpdate(seen, timeoutMilliseconds);
    }

    // Calls Update until the camera calibration has ended; fails after the time-out.
    void UpdateUntilEnded(int timeoutMilliseconds = patientMilliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (Calibrating()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "The camera calibration did not end.";
            Update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// The test scanner serving calibrations of known rigs, relayed by sornengine in pass-through
// mode, and a client with a workspace of its own. Lives in a private network.
struct CalibrationRig {
    explicit CalibrationRig(const PortProgram::Environment& environment = {})
        : engine(EngineProcess::Link::Passthrough, environment) {
        client.Connect("127.0.0.1", engine.Port());
        client.CreateWorkspace(local / "Client");
        // Until the engine has linked, relayed tasks fail.
        const auto end = std::chrono::steady_clock::now() + patientTime;
        while (client.Call("GetProtocolInfo").State() != TaskState::Completed) {
            if (std::chrono::steady_clock::now() > end) {
                throw std::runtime_error("The engine did not link to the test scanner.");
            }
        }
    }

    std::string ScannerFile(const std::string& localPath) const {
        return scanner.Workspace() + localPath.substr(client.Local().WorkspaceDirectory().size());
    }
    // The scanner sends each pair only after the client has recorded the one before in this run.
    void PaceBy(const std::string& runDirectory) { client.Call("PaceCalibration", runDirectory + "/Details/Captures"); }

    ScannerProgram scanner{nullptr, {"--calibration-rig"}};
    EngineProcess engine;
    CalibrationClient client{1};
    TemporaryDirectory local;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The rig the scanner renders its card images through (Support/PlannedCardCaptures.h).
void ExpectPlannedRig(const Sorn::Calibration::CameraResult& result, const std::string& side) {
    SCOPED_TRACE(side);
    const double f = Kor::FocalLength(42.75, 1024);
    ASSERT_EQ(result.cameras.size(), 2u);
    for (const auto& camera : result.cameras) {
        ASSERT_EQ(camera.focusParameters.size(), 4u);
        for (const auto& [focus, parameters] : camera.focusParameters) {
            EXPECT_NEAR(parameters.focalLength[0], f, 0.003 * f) << "focus " << focus;
            EXPECT_NEAR(parameters.focalLength[1], f, 0.003 * f) << "focus " << focus;
        }
    }
    EXPECT_NEAR(cv::norm(result.cameras[1].translation - result.cameras[0].translation), 160, 0.2);
}

// Both sides calibrate the same pairs and keep their results side by side; a client that
// calibrates alone gives its result to the scanner. The scanner renders the plan once for both.
TEST(ClientCalibrationTest, CameraCalibrationOnEitherSide) {
    InPrivateNetwork([] {
        CalibrationRig rig;
        auto& client = rig.client;
        const auto& local = client.Local();
        const auto clientCopy = local.CameraCalibrationDirectory() + "/Cameras.client.json";
        const auto serverCopy = local.CameraCalibrationDirectory() + "/Cameras.server.json";
        rig.PaceBy(local.TemporaryCameraCalibrationDirectory());

        client.ProcessOn(true, true);
        std::string printed;
        {
            StreamCapture output(std::cout);
            client.CalibrateCameras();
            EXPECT_EQ(client.CaptureTargetCount(), 57u);
            client.UpdateUntilEnded();
            printed = output.Text();
        }
        EXPECT_EQ(client.CaptureTargetIndex(), -1);
        EXPECT_EQ(Count(printed, "Capture : [0, 57]\n"), 1u) << printed;
        EXPECT_EQ(Count(printed, "Capture : [56, 57]\n"), 1u) << printed;
        EXPECT_NE(printed.find("Camera calibration results:"), std::string::npos) << printed;
        EXPECT_EQ(printed.substr(printed.size() - 31), "\n\nCamera calibration complete.\n") << printed;
        EXPECT_EQ(ReadFileBytes(serverCopy), ReadFileBytes(rig.ScannerFile(local.CameraCalibrationFilename())));
        EXPECT_EQ(ReadFileBytes(local.CameraCalibrationFilename()), ReadFileBytes(serverCopy));
        const auto clientResult = Sorn::ReadCameraCalibration(clientCopy);
        const auto serverResult = Sorn::ReadCameraCalibration(serverCopy);
        ExpectPlannedRig(clientResult, "client");
        ExpectPlannedRig(serverResult, "scanner");
        for (std::size_t c = 0; c < 2; ++c) {
            for (const auto& [focus, parameters] : clientResult.cameras[c].focusParameters) {
                const auto& server = serverResult.cameras[c].focusParameters.at(focus);
                EXPECT_NEAR(parameters.focalLength[0], server.focalLength[0], 0.002 * server.focalLength[0]);
                EXPECT_NEAR(parameters.principalPoint[0], server.principalPoint[0], 1.0);
                EXPECT_NEAR(parameters.principalPoint[1], server.principalPoint[1], 1.0);
            }
        }

        fs::remove(serverCopy);
        fs::remove(clientCopy);
        client.ProcessOn(false, true);
        {
            StreamCapture output(std::cout);
            client.CalibrateCameras();
            client.UpdateUntilEnded();
            printed = output.Text();
        }
        EXPECT_EQ(printed.find("Camera calibration results:"), std::string::npos) << printed;
        EXPECT_EQ(printed.substr(printed.size() - 31), "]\nCamera calibration complete.\n") << printed;
        EXPECT_FALSE(fs::exists(serverCopy));
        EXPECT_EQ(ReadFileBytes(rig.ScannerFile(local.CameraCalibrationFilename())),
                  ReadFileBytes(local.CameraCalibrationFilename()));
        EXPECT_EQ(ReadFileBytes(clientCopy), ReadFileBytes(local.CameraCalibrationFilename()));
    });
}

// A cancelled calibration ends quietly: the kept task is let go and nothing is reported, also not
// as a failed task; a second calibration is refused only while one runs.
TEST(ClientCalibrationTest, CancelledCameraCalibrationEndsQuietly) {
    InPrivateNetwork([] {
        CalibrationRig rig;
        auto& client = rig.client;
        // Paced by captures that never come, the scanner holds the first pair until cancelled.
        rig.PaceBy(rig.local / "Nowhere");
        client.ProcessOn(true, false);
        client.CalibrateCameras();
        EXPECT_EQ(ThrownMessage([&] { client.CalibrateCameras(); }), "Assertion failed: _calibrateCamerasTask.empty()");
        // The first capture target comes with the scanner's first progress, once it has rendered
        // its plan: Update is called on each change of the task, rather than in a loop that would
        // take a processor from the rendering.
        const auto end = std::chrono::steady_clock::now() + patientTime;
        while (client.CaptureTargetIndex() != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            client.WaitForCalibrationChange(100);
            client.Update();
        }
        StreamCapture output(std::cout);
        StreamCapture errors(std::cerr);
        client.CancelCameraCalibration();
        client.UpdateUntilEnded();
        EXPECT_EQ(client.CaptureTargetIndex(), -1);
        EXPECT_EQ(output.Text(), "");
        EXPECT_EQ(errors.Text(), "");
        EXPECT_TRUE(client.Tasks().empty());
        client.Update();  // nothing runs: returns at once
    });
}

// The turntable is calibrated from 7 pairs on both sides; the scanner's result is the one in
// force and each side's result is kept under its comparison name. A client calibrating alone
// gives its result to the scanner.
TEST(ClientCalibrationTest, TurntableCalibrationOnEitherSide) {
    InPrivateNetwork([] {
        CalibrationRig rig;
        auto& client = rig.client;
        const auto& local = client.Local();
        Sorn::Calibration::CameraResult cameras;
        cameras.cameras = RigCameras();
        WriteFileBytes(rig.ScannerFile(local.CameraCalibrationFilename()), nlohmann::json(cameras).dump());
        rig.PaceBy(local.TemporaryTurntableCalibrationDirectory());
        client.ProcessOn(true, true);
        std::string printed;
        {
            StreamCapture output(std::cout);
            client.CalibrateTurntable();
            printed = output.Text();
        }
        EXPECT_EQ(printed.rfind("Turntable calibration results:", 0), 0u) << printed;
        EXPECT_EQ(printed.substr(printed.size() - 2), "\n\n");
        const auto directory = local.TurntableCalibrationDirectory();
        EXPECT_EQ(ReadFileBytes(directory + "/turntable.server.xml"),
                  ReadFileBytes(rig.ScannerFile(local.TurntableCalibrationFilename())));
        EXPECT_EQ(ReadFileBytes(local.TurntableCalibrationFilename()), ReadFileBytes(directory + "/turntable.server.xml"));
        const auto clientResult = Sorn::ReadTurntableCalibration(directory + "/turntable.client.xml");
        const auto serverResult = Sorn::ReadTurntableCalibration(directory + "/turntable.server.xml");
        ASSERT_EQ(clientResult.angles.size(), 7u);
        EXPECT_LT(RotationDifferenceDegrees(clientResult.turntable.rotation, serverResult.turntable.rotation), 0.5);
        EXPECT_LT(cv::norm(clientResult.turntable.translation - serverResult.turntable.translation), 1.0);
        // Where Support/TurntableScene.h places the turntable.
        EXPECT_LT(cv::norm(clientResult.turntable.translation - cv::Vec3d(0, 150, 650)), 1.0);

        // Alone, the client gives its result to the scanner and prints nothing.
        fs::remove(directory + "/turntable.server.xml");
        client.ProcessOn(false, true);
        {
            StreamCapture output(std::cout);
            client.CalibrateTurntable();
            EXPECT_EQ(output.Text(), "");
        }
        EXPECT_FALSE(fs::exists(directory + "/turntable.server.xml"));
        EXPECT_EQ(ReadFileBytes(rig.ScannerFile(local.TurntableCalibrationFilename())),
                  ReadFileBytes(local.TurntableCalibrationFilename()));
        EXPECT_EQ(ReadFileBytes(directory + "/turntable.client.xml"), ReadFileBytes(local.TurntableCalibrationFilename()));
    });
}

// The raw calibration data goes out and comes back through the relay buffer for buffer; a
// finished scan capture or a failed or silent scan ends the wait for the capture phase.
TEST(ClientCalibrationTest, CalibrationDataAndScanCaptureThroughTheRelay) {
    InPrivateNetwork([] {
        CalibrationRig rig;
        auto& client = rig.client;
        EXPECT_EQ(client.DownloadCalibrationData().data, "calibration data");

        std::vector<WebSocket::Buffer> buffers(3);
        buffers[0].data = "first";
        buffers[2].data = "third";
        const auto processed = client.ProcessCalibrationData(buffers);
        ASSERT_EQ(processed.size(), 3u);
        EXPECT_EQ(processed[0].data, "tsrif");
        EXPECT_EQ(processed[1].data, "");
        EXPECT_EQ(processed[2].data, "driht");

        WebSocket::Buffer result;
        result.data = "result bytes";
        client.UploadCalibrationResult(result);
        EXPECT_EQ(ReadFileBytes(rig.scanner.Workspace() + "/UploadedCalibrationResult"), "result bytes");

        // A scan's capture progress, as the test scanner's "Frames" task sends it for itself.
        const auto frame = [](int current) {
            return R"({"Task":{"Index":$INDEX,"Type":"Frames","State":"Started","Progress":{"ScanCapture":)"
                   R"({"current":)" + std::to_string(current) + R"(,"total":2,"step":"Capture"}}}})";
        };
        const auto captured = client.WaitForScanCapture(client.Post("Frames", {frame(1), frame(2)}));
        if (captured.State() != TaskState::Completed) {
            const auto entry = captured.Progress().at("ScanCapture");
            EXPECT_EQ(entry.current, entry.total);
        }
        EXPECT_EQ(ThrownMessage([&] { client.WaitForScanCapture(client.Post("NoSuchScan")); }),
                  "Scan failed: Task type not found : NoSuchScan");

        CalibrationClient hurried(1000);
        hurried.Connect("127.0.0.1", rig.engine.Port());
        const auto slow = hurried.Post("Slow", 60000);
        EXPECT_EQ(ThrownMessage([&] { hurried.WaitForScanCapture(slow); }), "Scan timed out.");
        hurried.CancelTask(slow);
    });
}

// A scan that already ended is judged without waiting.
TEST(ClientCalibrationTest, WaitForScanCaptureOfAnEndedScan) {
    CalibrationClient client;
    WebSocket::Task scan(3, "NewScan");
    scan["State"] = TaskState::Completed;
    EXPECT_EQ(client.WaitForScanCapture(scan), scan);
    scan["State"] = TaskState::Failed;
    scan["Error"] = "The projector is off.";
    EXPECT_EQ(ThrownMessage([&] { client.WaitForScanCapture(scan); }), "Scan failed: The projector is off.");
}

// The card goes out as [[id, card]]; the scanner's whole list comes back into the local file.
TEST(ClientCalibrationTest, SetCalibrationCardKeepsTheServersList) {
    EngineProcess engine;
    CalibrationClient client;
    TemporaryDirectory local;
    client.Connect("127.0.0.1", engine.Port());
    client.CreateWorkspace(local / "Client");
    client.SetCalibrationCard(2, cv::Size(7, 5), 30, 10, 11, 12, 13, 0);
    const Sorn::Workspace engineFiles(engine.Workspace());
    const auto served = Sorn::ReadCalibrationCards(engineFiles.CalibrationCardFilename());
    ASSERT_GE(served.size(), 3u);
    const nlohmann::json sent = Kor::Calibration::Card(cv::Size(7, 5), 30, 0, 10, 11, 12, 13, 0);
    EXPECT_EQ(nlohmann::json(served[2]), sent);
    EXPECT_EQ(nlohmann::json(Sorn::ReadCalibrationCards(client.Local().CalibrationCardFilename())),
              nlohmann::json(served));
    EXPECT_EQ(ThrownMessage([&] { client.SetCalibrationCard(1, cv::Size(7, 5), 0, 0, 0, 0, 0, 0); }),
              "The square length must be positive.");
}

// The scanner's factory calibration logs come back through the relay as a zip archive holding
// the log files.
TEST(ClientCalibrationTest, ExportFactoryCalibrationLogsReturnsTheArchive) {
    InPrivateNetwork([] {
        TemporaryDirectory home;
        fs::create_directories(home / "FactoryCalibrationLogs");
        WriteFileBytes(home / "FactoryCalibrationLogs/run-1.log", "calibrated");
        CalibrationRig rig;
        rig.client.Call("FactoryCalibrationLogs", home / "FactoryCalibrationLogs");
        const auto archive = rig.client.ExportFactoryCalibrationLogs().data;
        EXPECT_EQ(archive.rfind("PK", 0), 0u);
        EXPECT_NE(archive.find("run-1.log"), std::string::npos);
    });
}

// A pair whose header promises more pixels than arrived is refused before a pixel is read, and
// neither image of it is recorded.
TEST(ClientCalibrationTest, CalibrationPairWithShortPayloadIsRefused) {
    TemporaryDirectory run;
    Sorn::Calibration::CameraCalibrator calibrator("Cameras.json", run / "Result", run / "Run",
                                                   Sorn::Calibration::DefaultCards());
    const cv::Mat image(40, 50, CV_8UC1, cv::Scalar(128));
    const auto pair = [&](std::size_t secondBytes) {
        std::map<int, WebSocket::Buffer> buffers;
        for (int camera = 0; camera < 2; ++camera) {
            auto& buffer = buffers[camera];
            buffer.descriptor = {{"rows", 40}, {"cols", 50}, {"type", CV_8UC1}, {"step", 50}, {"focus", 300}};
            buffer.data.assign(reinterpret_cast<const char*>(image.data), camera == 0 ? 2000 : secondBytes);
        }
        return buffers;
    };
    EXPECT_THROW(Sorn::AddCalibrationPair(calibrator, pair(1999), 0), Kor::Exception);
    EXPECT_EQ(calibrator.CaptureCount(), 0u);
    auto missing = pair(2000);
    missing.erase(1);
    EXPECT_THROW(Sorn::AddCalibrationPair(calibrator, missing, 0), std::out_of_range);
    EXPECT_EQ(calibrator.CaptureCount(), 0u);
}

} // namespace
} // namespace Kor::Testing
