#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/ThreadSafeQueue.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Calibration/FactoryCalibration.h"
#include "Kor/Sorn/Descriptors/ScanData.h"
#include "Kor/Sorn/Descriptors/Settings/Scanner.h"
#include "Kor/Sorn/OpenProject/OpenProjectList.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Server/HeatMapBuffers.h"
#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/Indexes.h"
#include "Kor/Sorn/Settings/ScanData.h"
#include "Kor/Sorn/System/LogExport.h"
#include "Kor/Sorn/System/SettingsUpdate.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/Buffer.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::Geometry {
struct AnyMesh;
}

namespace Kor::Sorn {

class Scan;

// The inputs of the handlers, complete where the table binds them.
namespace Settings {
struct Align;
struct BoundingBox;
struct CopyGroups;
struct CopyProject;
struct Export;
struct HeatMap;
struct Import;
struct Merge;
struct Project;
struct RemoveVertices;
struct Scanner;
struct Smooth;
} // namespace Settings
namespace TaskInput {
struct CalibrationCards;
} // namespace TaskInput

// The task server of the processing tasks on one workspace. Its owner sets up the workspace,
// loads the settings, takes the handler table from ProcessingTaskFunctions (adding entries of
// its own) and installs it before running the server.
class ProcessingServer : public WebSocket::TaskServer {
public:
    using Connection = std::weak_ptr<void>;
    using Task = WebSocket::Task;

    // Where the captures of a scan that a connection starts are used.
    struct ProcessingDevices {
        bool server = true;
        bool client = false;
    };

    // One stereo pair of a scan as the capture producer hands it over: a fringe image of both
    // cameras, or (texture set) their colour textures, of capture index.
    struct StereoCapture {
        std::int32_t index = 0;
        std::int32_t orientation = -1; // -1 in a texture capture
        std::int32_t frequency = -1;
        std::int32_t phase = -1;
        double angle = 0; // turntable angle in degrees, passed through unchanged
        bool texture = false;
        std::array<cv::Mat, 2> images; // camera 0, camera 1
    };
    // Carries the captures of one scan from the producer's thread to the task thread; a null
    // entry ends the stream.
    using CaptureQueue = ThreadSafeQueue<std::unique_ptr<StereoCapture>>;

    ProcessingServer();
    ~ProcessingServer() override;

    // A fresh table of the handlers this server has, keyed by task name: the rows of the task
    // table (Server/TaskTable.h) that the processing server or an open project answers.
    TaskFunctions ProcessingTaskFunctions();

    ProcessingDevices GetProcessingDevices(const Connection& connection) const;
    void RemoveProcessingDevices(const Connection& connection);
    void ClearProcessingDevices();

    // Reads the settings file in the Settings folder held from the workspace root; a missing or
    // unreadable file gives the defaults (an unreadable one is kept aside, a link on the way or in
    // its place is left and named in a warning). Safe to call while the server runs.
    void LoadScannerSettings();
    // Writes the settings file when the settings changed since they were last read or written,
    // through the folder held; a link on the way or in its place fails it, naming the link.
    void SaveScannerSettings();
    // A copy of the current settings.
    Descriptors::Settings::Scanner ScannerSettings() const;

    // The task handlers.
    void SetProcessingDevices(Connection& connection, Task& task, const ProcessingDevices& devices);
    void GetProtocolInfo(Connection& connection, Task& task);

    void ListSettings(Connection& connection, Task& task);
    void PushSettings(Connection& connection, Task& task);
    void UpdateSettings(Connection& connection, Task& task, const Settings::Scanner& request);
    void ClearSettings(Connection& connection, Task& task);

    void SynchronizeTestScanIndex(Connection& connection, Task& task, const Settings::TestScanIndex& requested);
    void TestScanIndexes(Connection& connection, Task& task);
    void TestScanNames(Connection& connection, Task& task);
    void RemoveTestScans(Connection& connection, Task& task, const Settings::TestScanIndexes& indexes);
    void ClearTestScans(Connection& connection, Task& task);

    void ListProjects(Connection& connection, Task& task);
    void SetProject(Connection& connection, Task& task, const Settings::Project& request);
    void NewProject(Connection& connection, Task& task, const std::string& name);
    void OpenProject(Connection& connection, Task& task, const Settings::ProjectIndex& index);
    void CloseProject(Connection& connection, Task& task);
    void CopyProject(Connection& connection, Task& task, const Settings::CopyProject& request);
    void RemoveProjects(Connection& connection, Task& task, const Settings::ProjectIndexes& indexes);
    void ListScans(Connection& connection, Task& task);
    void ListGroups(Connection& connection, Task& task);
    void ClearProjectActions(Connection& connection, Task& task);

    // Where the mesh of a scan-data request is read from.
    enum class ScanDataType { Scan = 0, Merge = 1, TestScan = 2 };

    // The arrays of a scan's, a test scan's or a merge step's mesh as binary buffers.
    void ScanData(Connection& connection, Task& task, const Settings::ScanData& request);
    void TestScanData(Connection& connection, Task& task, const Settings::ScanData& request);
    void MergeData(Connection& connection, Task& task, const Settings::ScanData& request);
    void SendScanData(Connection& connection, Task& task, const Settings::ScanData& request, ScanDataType type);
    // Sends the requested arrays of the mesh, which is triangulated (and serialised when
    // per-corner texture coordinates are asked for), in the fixed order Position, Normal,
    // Color, UV, Quality, Texture, Triangle, fills in the output's layouts and statistics and
    // sets it as the task's output. Quality holds one value per vertex, or none.
    void SendScanData(Connection& connection, Task& task, const Settings::ScanData& request,
                      Descriptors::ScanData& output, Geometry::AnyMesh& mesh, const std::vector<float>& quality);

    // Meshes of the open project as files of a chosen format in a zip archive, sent as buffer 0;
    // the formats with what each can hold.
    void ListExportFormats(Connection& connection, Task& task);
    void Export(Connection& connection, Task& task, Sorn::OpenProject& open,
                const TaskInput::Request<Settings::Export>& request);
    void ExportMerge(Connection& connection, Task& task, const TaskInput::Request<Settings::Export>& request,
                     Sorn::OpenProject& open);
    // Distances from source scans of the open project to target scans, kept in the project's
    // heat-map folder: sent as buffers with their statistics, or as a coloured mesh file in a zip
    // archive.
    void HeatMap(Connection& connection, Task& task, const TaskInput::OptionalRequest<Settings::HeatMap>& request,
                 Sorn::OpenProject& open);
    void ExportHeatMap(Connection& connection, Task& task, const TaskInput::OptionalRequest<Settings::Export>& request,
                       Sorn::OpenProject& open);

    // Packs the project's files into a zip archive at the path, with names relative to the project
    // directory; progress is called before each file with its position in the list. Returns the
    // archive's file name for the client: the project's name as a safe file name + ".zip". A path
    // in the workspace is reached without following a link; one elsewhere is the caller's.
    std::string ArchiveProject(int index, const std::string& archivePath,
                               const std::function<void(std::uint64_t, const std::vector<std::string>&)>& progress);
    // The same, written into the file open for writing and reading, which the path names in messages.
    std::string ArchiveProject(int index, const UniqueDescriptor& archive, const std::string& archivePath,
                               const std::function<void(std::uint64_t, const std::vector<std::string>&)>& progress);
    // Unpacks the project archive at the path, reached as ArchiveProject reaches it, as a new
    // project of the workspace and returns its index; the project appears whole or not at all.
    // progress is called before each entry with its name, the entries done and the entry count.
    int ImportProjectArchive(const std::string& archivePath,
                             const std::function<void(const std::string&, std::uint64_t, std::uint64_t)>& progress);
    // The same, read from the file open for reading that the path names in messages.
    int ImportProjectArchive(UniqueDescriptor archive, const std::string& archivePath,
                             const std::function<void(const std::string&, std::uint64_t, std::uint64_t)>& progress);
    // Projects as zip archives in buffer 0, both ways.
    void DownloadProject(Connection& connection, Task& task, const Settings::ProjectIndex& index);
    void UploadProject(Connection& connection, Task& task);

    // Files of the workspace, named relative to its root.
    void DownloadFile(Connection& connection, Task& task, const std::string& relative);
    void UploadFile(Connection& connection, Task& task, const std::string& relative, WebSocket::Buffer buffer);

    // The logs for support as a zip archive in buffer 0: the system profile, the calibration
    // files, the controller's and the kernel's logs, the last scan's log images and the newest
    // log files, within fixed budgets.
    void ExportLogs(Connection& connection, Task& task);
    // The files of the factory calibration's logs, the same way; not in the handler table.
    void ExportFactoryCalibrationLogs(Connection& connection, Task& task);
    // Stores the cards given by index (0 to 99) in the workspace's cards file and answers the
    // whole stored list. A list that cannot be read or an index out of range changes nothing.
    void SetCalibrationCards(Connection& connection, Task& task, const TaskInput::CalibrationCards& requested);

    // The project operations on the scans of the connection's open project, with progress
    // under their own names on a task of their own; "RemoveVertices" and "Import" take the
    // client's uploads.
    void Merge(Connection& connection, Task& task, const TaskInput::Request<Settings::Merge>& request,
               Sorn::OpenProject& open);
    void Align(Connection& connection, Task& task, const Settings::Align& request, Sorn::OpenProject& open);
    void BoundingBox(Connection& connection, Task& task, const Settings::BoundingBox& request, Sorn::OpenProject& open);
    void Smooth(Connection& connection, Task& task, Sorn::OpenProject& open,
                const TaskInput::Request<Settings::Smooth>& request);
    void CopyGroups(Connection& connection, Task& task, Sorn::OpenProject& open,
                    const TaskInput::Request<Settings::CopyGroups>& request);
    void RemoveVertices(Connection& connection, Task& task, Sorn::OpenProject& open,
                        const TaskInput::OptionalRequest<Settings::RemoveVertices>& request);
    void Import(Connection& connection, Task& task, Sorn::OpenProject& open, WebSocket::Buffer buffer,
                const TaskInput::OptionalRequest<Settings::Import>& request);

    // Takes the captures of a scan from the queue on the task thread until its end marker,
    // streams them to the connection, adds them to the scan, or both, as the connection's
    // processing devices say, then processes the scan, all with progress under "ScanProcess".
    // A failed capture stream (_captureFailed) throws the producer's text; every failure sets
    // _processingFailed on its way out, and anything thrown that is not a std::exception becomes
    // a Kor::Exception.
    void ProcessScan(Scan& scan, Connection& connection, Task& task, CaptureQueue& queue);
    void TryProcessScan(Scan& scan, Connection& connection, Task& task, CaptureQueue& queue);

    // The undo history of each open project holds at most this many actions.
    static constexpr std::uint64_t maximumUndoActions = 1000;

    // The most snapshots "PushSettings" keeps; the oldest goes first.
    static constexpr std::size_t maximumSettingsSnapshots = 100;

protected:
    // A handler of the task table as the task server calls it. The handler's parameters after the
    // connection and the task are given in their order: the connection's open project
    // (Sorn::OpenProject&), the client's upload 0 (WebSocket::Buffer, which may park the task
    // until it is complete) or the task's input, read as ReadInput reads its type. The order is
    // the handler's: a request is not refused before an open project or an upload it waits for.
    // Defined in Server/Serve.h, which only the files that build a handler table include.
    template <typename Self, typename... Parameters>
    static TaskFunction Serve(Self& server, void (Self::*handler)(Connection&, Task&, Parameters...));
    // A step of the connection's open project, given the inputs it names as RunStep reads them.
    template <typename Step>
    TaskFunction ServeOpenProject(Step step);
    template <typename Parameter>
    decltype(auto) Argument(Connection& connection, Task& task);

    // A closed connection's project is closed at once while no handler runs; otherwise on the
    // process loop, once the running handler, which may be using it, has ended.
    void OnClose(WebSocket::ConnectionHandle connection) override;
    void ProcessStart() override;
    void ProcessIdle() override;
    void ProcessTaskDone(const Task& task) override;
    void ProcessStop() override;

    // The open projects, after closing those of connections that have closed.
    OpenProjectList& OpenProjects();
    void CloseProjectsOfClosedConnections();

    Workspace _workspace;
    std::atomic<bool> _processingFailed{false};
    std::atomic<bool> _captureFailed{false};
    std::string _captureError;
    // The settings members are also reloaded from outside the process loop; the mutex keeps a
    // handler from seeing a half-loaded object.
    mutable std::mutex _settingsMutex;
    Descriptors::Settings::Scanner _settings;
    Descriptors::Settings::Scanner _savedSettings;
    // Why the last save of the settings was refused; empty after one that succeeded.
    std::string _saveRefusal;
    std::deque<Descriptors::Settings::Scanner> _settingsStack;
    OpenProjectList _openProjects;
    // Connections that closed while the process loop was busy; their projects are still open.
    std::vector<Connection> _closedConnections;
    // Whether the process loop may run handlers, which use the projects: from ProcessStart until
    // ProcessStop. Outside that span projects are closed only under _closedConnectionsMutex.
    bool _handlersMayRun = false;
    std::mutex _closedConnectionsMutex;
    // Set by a heavy handler whose task only read cached results: handing the memory back to the
    // system would only make the next such request fault every page of it in again.
    bool _keepMemoryAfterTask = false;
    // What the "HeatMap" task sent last; other heavy tasks let it go with the rest of their memory.
    HeatMapBuffers _heatMapBuffers;
    // Runs the command that changes the major-update marker; tests replace it.
    CommandRunner _commandRunner;
    // How long an upload handler waits for a silent client; tests shorten it.
    int _uploadTimeoutMilliseconds = 60000;
    // The largest texture atlas of a merge; tests lower it.
    std::int32_t _maximumMergeAtlasSize = Sorn::Merge::defaultMaximumAtlasSize;
    // Where the log export finds the factory calibration, its logs (when empty, the folder in
    // the user's home directory) and the controller's log; tests point them elsewhere.
    std::string _factoryCalibrationFilename = FactoryCalibration::Filename();
    std::string _factoryCalibrationLogsDirectory;
    std::string _controllerLogFilename = LogExport::ControllerLogFilename();
    int _testScanIndex = 0;
    bool _processingDevicesSet = false;
    std::map<Connection, ProcessingDevices, std::owner_less<Connection>> _processingDevices;
    mutable std::mutex _processingDevicesMutex;
};

// The input of "SetProcessingDevices": [server, client].
void from_json(const nlohmann::json& input, ProcessingServer::ProcessingDevices& devices);

} // namespace Kor::Sorn
