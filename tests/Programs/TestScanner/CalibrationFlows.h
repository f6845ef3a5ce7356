#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Testing {

// The test scanner's calibration tasks, on images of known rigs, as a scanner serves them while
// the user places the card or the turntable turns:
//   "CalibrationCaptureTargets"  the capture plan's targets
//   "CalibrateCameras"           for each placement of the plan: progress "Capture" [i, 57] under
//                                "CalibrationCapture", then the placement's image pair rendered
//                                through a known rig (Support/PlannedCardCaptures.h) as buffers 0
//                                and 1 with test-image headers; then calibrates its own workspace
//                                from the same pairs; Output the report. Input "fail" fails at once.
//   "CalibrateTurntable"         the 7 turntable poses of Support/TurntableScene.h in the same way,
//                                calibrated with the workspace's camera calibration
//   "PaceCalibration"            Input: a client's capture directory, or null: after each pair the
//                                next waits until the client has recorded the pair there, so that
//                                no pair overwrites one the client has not taken yet
//   "DownloadCalibrationData"    buffer 0: the bytes "calibration data"; completes
//   "ProcessCalibrationData"     Input n: takes buffers 0 to n - 1 and sends each back reversed
//   "UploadCalibrationResult"    takes buffer 0 and keeps it as the file "UploadedCalibrationResult"
//                                of the workspace
//   "ExportFactoryCalibrationLogs" the processing server's archive of the factory calibration logs
//   "FactoryCalibrationLogs"     Input: the directory those logs are taken from from now on
//   "CaptureCalibrationImage", "DetectCalibrationCard"  accepted without effect
class CalibrationFlows {
public:
    // The logs directory is the server's own setting, which "FactoryCalibrationLogs" changes.
    CalibrationFlows(Sorn::ProcessingServer& server, const Sorn::Workspace& workspace,
                     std::string& factoryLogsDirectory);
    ~CalibrationFlows();

    void Add(Sorn::ProcessingServer::TaskFunctions& functions);

private:
    using Connection = std::weak_ptr<void>;

    void CalibrateCameras(Connection& connection, WebSocket::Task& task);
    void CalibrateTurntable(Connection& connection, WebSocket::Task& task);
    void SendPair(Connection& connection, WebSocket::Task& task, int pose, int total, const cv::Mat& first,
                  const cv::Mat& second, int focus);
    void WaitUntilTaken(int pose, int focus);

    Sorn::ProcessingServer& _server;
    const Sorn::Workspace& _workspace;
    std::string& _factoryLogsDirectory;
    std::mutex _mutex;
    std::optional<std::string> _pacedBy;
};

} // namespace Kor::Testing
