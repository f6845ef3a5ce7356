#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Core/Thread.h"
#include "Kor/Sorn/Descriptors/ScannerStatus.h"
#include "Kor/Sorn/ProcessingServer.h"
#include "Kor/WebSocket/Protocol.h"

namespace Kor::Sorn {

class ScannerLink;

// The processing server of the desktop engine program on its workspace, serving the desktop
// user interfaces that connect to it over loopback. Linked to a scanner on the network, it
// serves what it can itself, relays every other task of its user interfaces to the scanner and
// the scanner's answers to every user interface, and makes requests of its own to the scanner.
class Engine : public ProcessingServer {
public:
    // The engine serves only local processes: the user interface that started it.
    static constexpr const char* listenAddress = "127.0.0.1";
    // Where a scanner serves its tasks.
    static constexpr int scannerPort = 8081;
    // Task indexes from here upwards belong to the engine's own requests to the scanner; user
    // interfaces number their tasks below.
    static constexpr std::int64_t firstRequestIndex = 1000000000;
    // A buffer that the scanner sends for one of the engine's requests is collected in memory;
    // one announcing more is dropped and its request fails.
    static constexpr std::uint64_t maximumCollectedBufferSize = WebSocket::Protocol::maximumBufferSize;
    // Fixed waits for the scanner, in milliseconds.
    static constexpr int scannerRequestMilliseconds = 60000;
    static constexpr int keepaliveIntervalMilliseconds = 5000;
    static constexpr int keepaliveTimeoutMilliseconds = 30000;
    // Set, with any value, to relay every task to the scanner.
    static constexpr const char* passthroughVariable = "SORN_ENGINE_PASSTHROUGH";

    using ProgressCallback = std::function<void(const nlohmann::json&)>;

    // One request of the engine to the scanner, from sending until its waiter collects it.
    struct PendingRequest {
        nlohmann::json task;  // the scanner's final report
        std::string payload;  // the last buffer the scanner sent for it
        nlohmann::json descriptor;
        ProgressCallback progress;
        bool done = false;
        bool failed = false;
        std::string error;
    };

    // Creates or opens the workspace (its logs move into it), loads the scanner settings,
    // installs the handler table and starts the thread that restores lost scanner links.
    explicit Engine(const std::string& workspaceDirectory);
    ~Engine() override;

    // Serves on the port until a termination signal is recorded; errors of the server propagate.
    // Calls listening, when given, with the port once it accepts connections.
    void Run(int port, const std::function<void(int)>& listening = {});

    // The tasks this engine serves itself, and those of them that read or change the scanner's
    // settings or its calibration.
    const std::set<std::string>& LocalTasks() const { return _localTasks; }
    const std::set<std::string>& SettingsTasks() const { return _settingsTasks; }
    const std::set<std::string>& CalibrationTasks() const { return _calibrationTasks; }

    // The scanner link. ConnectScanner replaces the current link with a new one and throws when
    // the scanner cannot be reached or set up; DisconnectScanner drops it without reconnecting.
    void ConnectScanner(const std::string& host, int port);
    void DisconnectScanner();
    Descriptors::ScannerStatus ScannerStatus() const;
    bool Passthrough() const { return _passthrough; }
    // Tells every user interface whether a scanner is linked.
    void SendScannerStatus();

    // The engine's own tasks.
    void ConnectScannerTask(Connection& connection, Task& task);
    void DisconnectScannerTask(Connection& connection, Task& task);
    void GetScannerStatus(Connection& connection, Task& task);
    void DiscoverScannersTask(Connection& connection, Task& task);
    // The engine's tasks on the linked scanner's projects, and the free storage of both sides.
    void ListScannerProjectsTask(Connection& connection, Task& task);
    void RemoveScannerProjectsTask(Connection& connection, Task& task);
    void StorageInfoTask(Connection& connection, Task& task);
    void DownloadScannerProjectTask(Connection& connection, Task& task);
    void PullProjectTask(Connection& connection, Task& task);
    void PushProjectTask(Connection& connection, Task& task);
    // A scan captured by the linked scanner, which streams its camera images, processed here
    // and recorded in the connection's open project.
    void NewScan(Connection& connection, Task& task);

    // Requests of the engine to the linked scanner. A request is sent with an index from
    // firstRequestIndex upwards and waited for once; the wait returns the scanner's final report
    // or throws when the scanner failed it, the link was lost or the time ran out.
    void RequireScanner() const;
    std::int64_t BeginScannerRequest(const std::string& name, const nlohmann::json& input,
                                     const ProgressCallback& progress, nlohmann::json& sent);
    nlohmann::json WaitForScannerRequest(std::int64_t index, const std::string& name, int timeoutMilliseconds,
                                         std::string* payload = nullptr, nlohmann::json* descriptor = nullptr);
    nlohmann::json ScannerRequest(const std::string& name, const nlohmann::json& input, int timeoutMilliseconds,
                                  std::string* payload = nullptr, nlohmann::json* descriptor = nullptr,
                                  const ProgressCallback& progress = {});
    // Uploads the payload as buffer 0 of the request before waiting.
    nlohmann::json ScannerRequestWithPayload(const std::string& name, const nlohmann::json& input,
                                             const std::vector<std::uint8_t>& payload, int timeoutMilliseconds,
                                             const ProgressCallback& progress = {});
    // Relays the scanner's progress of a request to that task of that user interface, passed
    // through rescale first when one is given.
    using ProgressRescale = std::function<WebSocket::Progress(WebSocket::Progress)>;
    ProgressCallback ProgressRelay(Connection& connection, Task& task, ProgressRescale rescale = {});
    // Copies a file of the workspace from the scanner's workspace, where it has the same
    // relative path; the local file changes only when the download passes the check.
    void DownloadScannerFile(const std::string& localPath,
                             const std::function<void(const std::string&)>& check = {});

    // Called by the scanner link on its I/O thread.
    bool ConsumesScannerTask(std::int64_t index) const;
    void OnScannerTask(const nlohmann::json& task, const std::string& text);
    void OnScannerBufferHeader(const nlohmann::json& header);
    void OnScannerBufferPayload(std::string&& bytes, bool last);
    void OnForwardedTask(const nlohmann::json& task);
    void OnScannerDisconnect(ScannerLink* link);
    // The text is sent as it is and not logged: its relayer logs it masked.
    void ForwardTextToFrontend(const std::string& text);
    void ForwardBinaryToFrontend(std::string&& bytes);

protected:
    // Routes a frame of a user interface: to the local task server, or to the linked scanner.
    void OnMessage(WebSocket::ConnectionHandle connection, WebSocket::MessagePointer message) override;

    // The fixed waits for the scanner (requests, reconnect series) are divided by this; tests
    // raise it so that they need not wait minutes.
    int _timeDivisor = 1;

    // Sends the scan task to the scanner, which streams its captures under the task's index into
    // _captureQueue until an end marker; a failed stream sets _captureFailed first.
    void BeginStreamedScan(const Task& task);
    void EndStreamedScan() { _streamedScanIndex = -1; }
    CaptureQueue _captureQueue;
    // The most captures that waited for scan processing at once during the last streamed scan.
    std::atomic<std::size_t> _largestStreamQueueDepth{0};

private:
    // A relayed task: the user interface that sent it and its name.
    struct ForwardedTask {
        std::string name;
        Connection connection;
    };

    // The processing server's table with the engine's own tasks added.
    TaskFunctions EngineTaskFunctions();
    int Scaled(int milliseconds) const;

    std::shared_ptr<ScannerLink> CurrentLink() const;
    void SendToScanner(const std::string& text);
    void SendToScanner(const void* bytes, std::size_t count);
    void ReconnectLoop();
    void EndReconnectSeries();
    void SetUpDesktopProcessing();
    void AdoptScannerSettings();
    void DownloadCalibrationFiles();
    void FailPendingRequests(const std::string& error);
    void ClearForwardedTasks();

    // Streamed scans (the scanner link's side runs on its I/O thread).
    bool ConsumesStreamedScan(std::int64_t index) const;
    void OnStreamedScanTask(const nlohmann::json& task, const std::string& text);
    void OnStreamedImage(std::string& bytes, const nlohmann::json& descriptor);
    // The first failure of a stream sets the text and the flag and ends the stream.
    void FailCapture(const std::string& error);
    void FeedCaptures(CaptureQueue& processing);
    void CancelScannerTask(const Task& task);

    void OnFrontendText(Connection& connection, WebSocket::MessagePointer& message);
    void RelayTask(Connection& connection, const nlohmann::json& task, const std::string& text);
    void RelayCancelAll(Connection& connection);
    void AnswerFailed(Connection& connection, nlohmann::json task, const std::string& error);
    // Relayed frames may carry passwords: they are logged masked by their relayer, not here.
    void SendUnlogged(const Connection& connection, const std::string& text);
    void StartRestore(const std::string& name, bool completed);

    // The link, replaced and dropped under _linkMutex; senders take a copy under _linkPointerMutex
    // so that a link is never used after it was dropped.
    std::shared_ptr<ScannerLink> _link;
    mutable std::mutex _linkPointerMutex;
    std::string _host;
    std::mutex _linkMutex;
    std::atomic<bool> _userDisconnecting{false};
    std::atomic<std::int64_t> _reconnectGeneration{0};
    std::mutex _reconnectMutex;
    std::condition_variable _reconnectCondition;
    std::string _reconnectHost;
    bool _stopReconnect = false;
    std::atomic<bool> _connected{false};
    std::atomic<bool> _passthrough{false};

    std::set<std::string> _localTasks;
    std::set<std::string> _settingsTasks;
    std::set<std::string> _calibrationTasks;

    std::map<std::int64_t, ForwardedTask> _forwardedTasks;
    std::mutex _forwardedMutex;
    // The upload whose binary frames go to the scanner: only its sender's frames, and a buffer
    // of no bytes still has its one empty frame. Touched by the server's I/O thread alone.
    struct RelayedUpload {
        Connection connection;
        std::uint64_t remaining = 0;
    };
    std::optional<RelayedUpload> _relayedUpload;
    // Counts the server's I/O thread's waits for the link (its queue to drain, its answer).
    // Meanwhile the link's thread forwards to the user interfaces without waiting for them to be
    // written, which only that I/O thread does: both waiting for each other would stall the relay.
    std::atomic<int> _ioThreadWaitsForLink{0};
    // The last frame relayed to each user interface, until it has been written.
    std::map<WebSocket::ConnectionHandle, std::weak_ptr<const void>, std::owner_less<WebSocket::ConnectionHandle>>
        _relayedFrames;
    std::mutex _relayMutex;

    std::atomic<std::int64_t> _nextRequestIndex{firstRequestIndex};
    std::map<std::int64_t, PendingRequest> _pendingRequests;
    std::mutex _pendingMutex;
    std::condition_variable _pendingCondition;
    std::int64_t _bufferTaskIndex = -1;
    nlohmann::json _bufferDescriptor;
    std::string _bufferBytes;
    bool _bufferRefused = false;

    std::atomic<std::int64_t> _streamedScanIndex{-1};
    std::unique_ptr<StereoCapture> _pairingCapture;
    std::atomic<std::int32_t> _cameraFocus[2] = {0, 0};
    std::atomic<bool> _captureFailureClaimed{false};
    // The scanner reported the end of the stream ("Completed" or "Failed").
    std::atomic<bool> _streamEnded{false};

    // The threads that return the scanner to desktop processing after a relayed calibration
    // task; joined by the destructor.
    std::list<Thread> _restoreThreads;
    std::mutex _restoreMutex;
    bool _stopping = false;

    Thread _reconnectThread;
};

} // namespace Kor::Sorn
