#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Descriptors/Calibration.h"
#include "Kor/Sorn/Descriptors/Export.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Descriptors/ProjectAction.h"
#include "Kor/Sorn/Descriptors/ProjectActions.h"
#include "Kor/Sorn/Descriptors/ScanData.h"
#include "Kor/Sorn/Descriptors/Settings/Scanner.h"
#include "Kor/Sorn/Descriptors/Software.h"
#include "Kor/Sorn/Descriptors/System.h"
#include "Kor/Sorn/Descriptors/VideoFrame.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Settings/Camera.h"
#include "Kor/Sorn/Settings/CaptureImage.h"
#include "Kor/Sorn/Settings/Export.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Settings/Projector.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/SornTask.h"
#include "Kor/Sorn/Client/VideoPairing.h"
#include "Kor/Sorn/Client/VideoTask.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/Buffer.h"
#include "Kor/WebSocket/Task.h"
#include "Kor/WebSocket/TaskClient.h"

namespace cv {
class Mat;
}

namespace Kor::Geometry {
class Mesh;
}

namespace Kor::Sorn {

// The key under which a scanner's video frames arrive: buffers of a task that no client created.
extern const Reserved::VideoTask videoTask;

// Drives a scanner, or the desktop engine, with one blocking call per task: each method sends
// its task, waits for the result with a fixed time-out and turns it into the library's own
// types. Device setters that need no answer return at once; their tasks stay tracked until the
// caller waits for them or calls RemoveFinishedTasks. One client serves one thread at a time; it
// has no thread of its own.
class Client : public WebSocket::TaskClient {
public:
    Client();
    ~Client() override;

    void Connect(const std::string& host, int port);
    // Opens (creating or repairing) the local workspace that file transfers and calibrations use.
    void CreateWorkspace(const std::string& directory);
    // Takes every finished task that nobody waited for and reports on standard error those that
    // did not complete. The running camera calibration is left to its own methods.
    void RemoveFinishedTasks();

    // Projects and groups. The project methods replace the mirror of the open project, the group
    // methods its group tree.
    const Project& SetProject(const Settings::Project& project);
    const Project& NewProject(const std::string& name);
    const Project& OpenProject(int index);
    void CloseProject();
    std::vector<Descriptors::Project::Brief> ListProjects();
    std::vector<Descriptors::Project::Brief> RemoveProjects(const std::vector<int>& indexes);
    std::vector<Descriptors::Project::Brief> ClearProjects();
    void ListProjectActions();
    void UndoProjectActions();
    void RedoProjectActions();
    std::vector<Project::Group> ListScans();
    Project::Group ListGroups();
    const Project::Group& SetGroup(const Settings::Group& group);
    const Project::Group& NewGroup(int parentIndex, const std::string& name);
    const Project::Group& MoveGroup(int groupIndex, int parentIndex);
    const Project::Group& RemoveGroups(const std::vector<int>& indexes);
    const Project::Group& ClearGroups();

    // Scanner settings: the values a client works with, read out of the server's settings report.
    Descriptors::Settings::Scanner ListSettings();
    // Resets the server's settings to their defaults first.
    Descriptors::Settings::Scanner ClearSettings();

    // Devices, video, captures and scans. The setters return once sent; the scanner applies them
    // in its own time. The second values and the gains mean what the scanner makes of them.
    void SetCameras(const Settings::Camera& camera);
    // Sends height x step bytes of the image as buffer 0 when the settings hold an image and
    // bytes is not null.
    void SetProjector(const Settings::Projector& projector, const void* bytes);
    // Shows the image, declared as blue, green, red rows, with no other projector setting.
    void SetProjector(const cv::Mat& image);
    void SetExposure(int exposure, int second);
    void SetAnalogGain(float gain, int second);
    // The four gains are limited to 0..65535 before they are sent.
    void SetDigitalGain(int a, int b, int c, int d, int e);
    void SetDigitalGain(int gain, int second);
    void SetFocus(int focus, int second);
    WebSocket::Task SetTurntablePosition(int value);
    WebSocket::Task RotateTurntableTo(int value);
    WebSocket::Task RotateTurntable(int value);
    bool HasTurntable();
    void StartVideo();
    void StopVideo();
    // Where scans and calibrations are computed: on the server, here, or both; not neither.
    void SetProcessingDevices(bool server, bool client);
    WebSocket::Task NewScan(Settings::Scan& scan);
    // Waits for the scan and takes the project's new group tree from its result.
    WebSocket::Task WaitForScanProcess(const WebSocket::Task& task, int timeoutMilliseconds);
    // Takes the latest pair of video frames with the same number, decoded; false when none came
    // in time or the pair cannot be read.
    bool WaitForVideoFrame(cv::Mat& image0, cv::Mat& image1, Descriptors::VideoFrame& frame0,
                           Descriptors::VideoFrame& frame1, bool grayscale, int timeoutMilliseconds);
    // Writes one file per captured image into the directory: "image-<camera>" with the codec's
    // extension, raw rows as PNG.
    void CaptureImage(const Settings::CaptureImage& capture, const std::string& directory);
    // Prints the camera matrix and writes "depthMap.png" and "texture.png" into the current
    // directory.
    void DepthMap();

    // Calibration. The camera calibration is one long scanner task that the caller follows by
    // calling Update repeatedly; where it is computed (scanner, client or both, the results then
    // kept side by side) follows the processing devices. The turntable calibration is one call.
    void SetCalibrationCard(int id, const cv::Size& size, float squareLength, float leftMargin, float rightMargin,
                            float topMargin, float bottomMargin, int markerOffset);
    WebSocket::Task CaptureCalibrationImage(int index);
    void DetectCalibrationCard(bool detect);
    void CalibrateCameras();
    // Advances a running camera calibration by at most one image pair and one progress report.
    void UpdateCameraCalibration();
    // Reports turntable connections, advances the camera calibration and collects finished tasks.
    void Update();
    // Asks the scanner to cancel; the calibration ends when an Update sees the cancelled state.
    void CancelCameraCalibration();
    WebSocket::Buffer DownloadCalibrationData();
    std::vector<WebSocket::Buffer> ProcessCalibrationData(const std::vector<WebSocket::Buffer>& buffers);
    void UploadCalibrationResult(const WebSocket::Buffer& buffer);
    WebSocket::Buffer ExportFactoryCalibrationLogs();
    // Returns once the scan's capture phase is over (processing may still run) or the scan ended.
    WebSocket::Task WaitForScanCapture(const WebSocket::Task& scan);
    void CalibrateTurntable();
    // Computes the client's own turntable calibration from the image pairs of the task.
    void ProcessTurntableCalibration(WebSocket::Task& task);

    // Scan and merge meshes, rebuilt from the buffers of the server's reply after the layout of
    // each has been checked; the descriptor is printed on standard output. A merge step outside
    // "Combined" to "Textured" asks for the server's latest.
    Geometry::Mesh ScanData(int scanIndex);
    Geometry::Mesh MergeData(int mergeStep);

    // Files, system, test scans, export, import and heat maps. File transfers take paths inside
    // the local workspace, which the server finds at the same place below its own root.
    void DownloadFile(const std::string& source, const std::string& destination);
    void DownloadFile(const std::string& path);
    void UploadFile(const std::string& path);
    void UploadProject(const std::string& path);
    void Import(const std::string& path, const Settings::Import& import);
    WebSocket::Buffer Export(const Settings::Export& exportSettings);
    std::vector<Descriptors::Export> ListExportFormats();
    void RemoveVertices(const std::vector<int>& scanIndexes, const std::vector<std::vector<int>>& vertexIndexes);
    // Opens project 4, maps the distances of scan 2 to scan 3 and writes ./heatmap.ply and
    // ./heatmap.zip.
    void HeatMap();
    Descriptors::Software ListSoftware();
    void UpdateSoftware();
    Descriptors::System SystemInfo();
    void FactoryReset();
    // Both end normally when the scanner drops the connection; only a failed task throws.
    void Reboot();
    void Shutdown();
    void SynchronizeTestScanIndex();
    std::vector<int> TestScanIndexes();
    std::map<int, std::string> TestScanNames();
    // The local test scans go first; they stay gone when the server's task fails.
    std::vector<int> RemoveTestScans(const std::vector<int>& indexes);
    void ClearTestScans();

protected:
    // The common call pattern. A task takes the next index, gets "Type" and, when given, "Input",
    // and is tracked and sent; the waits divide their time-outs by _timeDivisor.
    WebSocket::Task SendNewTask(SornTask::Type type, const std::optional<nlohmann::json>& input = std::nullopt);
    WebSocket::Task SendCompleted(SornTask::Type type, const std::optional<nlohmann::json>& input,
                                  int timeoutMilliseconds);
    WebSocket::Task SendFinished(SornTask::Type type, const std::optional<nlohmann::json>& input,
                                 int timeoutMilliseconds);
    WebSocket::Task WaitCompleted(const WebSocket::Task& task, int timeoutMilliseconds);
    WebSocket::Task WaitFinished(const WebSocket::Task& task, int timeoutMilliseconds);
    // Sends bytes as buffer index of the task, after its task frame.
    void SendPayload(const WebSocket::Task& task, int index, const void* bytes, std::uint64_t size);
    // Sends the task with the bytes as its buffer 0 and waits for it to complete.
    WebSocket::Task SendCompletedUpload(SornTask::Type type, const std::optional<nlohmann::json>& input,
                                        const std::string& bytes, int timeoutMilliseconds);
    // A fixed wait as the client uses it; 0 stays 0.
    int Scaled(int milliseconds) const;

    // The settings that a settings task reports.
    Descriptors::Settings::Scanner SettingsOf(SornTask::Type type);

private:
    // The local side of a camera calibration step: records a waiting image pair and, once the
    // whole capture plan is recorded, calibrates.
    void AddLocalCalibrationPair();
    void FinishCameraCalibration(const WebSocket::Task& task);
    // The end of a calibration that the scanner ran: its report printed, its result file
    // downloaded and kept as the server's copy; or, when the client calibrated alone, the
    // client's result uploaded to the scanner.
    void ShareCalibrationResult(const WebSocket::Task& completed, const std::string& result,
                                const std::string& serverCopy);

protected:
    WebSocket::Task _calibrateCamerasTask;
    bool _processOnServer = false;
    bool _processOnClient = false;
    Workspace _workspace;
    int _captureTargetIndex = -1;
    std::vector<Descriptors::Calibration::CaptureTarget> _captureTargets;
    Calibration::CameraCalibrator _cameraCalibrator;
    Project _project;
    int _testScanIndex = 0;

private:
    using MeshLayoutReader = void (*)(Geometry::Mesh& mesh, const Descriptors::ScanData::Buffer& layout,
                                      const std::string& payload);
    Geometry::Mesh DownloadMesh(SornTask::Type type, const nlohmann::json& request, const char* title,
                                MeshLayoutReader apply);
    void EndSystemTask(SornTask::Type type);
    // The path below the local workspace's root, or nothing when the path is not inside it.
    std::optional<std::string> WorkspaceRelative(const std::string& path) const;
    // Moves every video frame that has arrived into the pairing.
    void CollectVideoFrames();

    VideoPairing _videoPairing;

protected:
    // The fixed waits are divided by this; only tests raise it, so that they need not wait
    // minutes for a time-out.
    int _timeDivisor = 1;
};

// Overwrites the values a client works with (camera, projector, capture and the advanced capture
// frequencies) with those of a settings report; everything else keeps its value. Fails at the
// first value that is missing or of the wrong kind, keeping what was read before.
void Parse(Descriptors::Settings::Scanner& settings, const nlohmann::json& report);

} // namespace Kor::Sorn
