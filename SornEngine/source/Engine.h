#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/WebSocket/Protocol.h"
#include "OriginPolicy.h"
#include "RelayTable.h"
#include "SerialJobs.h"

namespace Kor::Sorn {

class ScannerLink;
namespace Settings {
struct Scan;
} // namespace Settings

// The most bytes that a buffer the scanner sends for one of the engine's requests may hold,
// announced or sent: past them the request fails at once and nothing more of the buffer is kept.
// The refusal, when given, is then the whole error of the request. No bound is above the engine's
// own for every buffer it collects (Engine::maximumCollectedBufferSize).
struct ScannerPayloadBound {
    std::uint64_t limit = WebSocket::Protocol::maximumBufferSize;
    std::string refusal;
};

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
    // A relayed task that the scanner says nothing about for this long is failed and cancelled on
    // the scanner; each word from the scanner on it (progress, buffers) and each frame of its
    // upload starts the wait anew. Longer than any wait of the engine's own requests, so that
    // no scanner work that keeps the engine's requests alive is cut short.
    static constexpr int relaySilenceMilliseconds = 600000;
    // What the engine may hold for one user interface, sent and not yet written to it (frames in
    // the queue and being written, with their overhead): an interface whose frames would pass it
    // is dropped, so that one that stops reading neither stalls the scanner link, which relays
    // to every interface without waiting, nor swells the engine. The server leaves room beside it
    // for one frame being written, as large as the largest relayed frame, while the frames
    // behind that one queue.
    static constexpr std::size_t interfaceQueueBound = 48000000;
    // Set, with any value, to relay every task to the scanner.
    static constexpr const char* passthroughVariable = "SORN_ENGINE_PASSTHROUGH";

    using ProgressCallback = std::function<void(const nlohmann::json&)>;

    // One request of the engine to the scanner, from sending until its waiter collects it.
    struct PendingRequest {
        nlohmann::json task;  // the scanner's final report
        std::string payload;  // the last buffer the scanner sent for it
        nlohmann::json descriptor;
        ProgressCallback progress;
        ScannerPayloadBound bound;
        bool boundPassed = false;
        bool done = false;
        bool failed = false;
        std::string error;
        // Ended without the scanner's answer: timed out, or the link went or was given up.
        bool unanswered = false;
    };

    // Creates or opens the workspace (its logs move into it), loads the scanner settings,
    // installs the handler table and starts the thread that restores lost scanner links.
    explicit Engine(const std::string& workspaceDirectory);
    ~Engine() override;

    // Serves on the port until a termination signal is recorded; errors of the server propagate.
    // Calls listening, when given, with the port once it accepts connections.
    void Run(int port, const std::function<void(int)>& listening = {});

    // The tasks this engine has handlers for; those of them that a linked scanner serves instead,
    // as they read or change its settings; and the calibrations, which the scanner serves with
    // the processing of its captures switched to itself. All from the task table.
    static std::set<std::string> LocalTasks();
    static std::set<std::string> SettingsTasks();
    static std::set<std::string> CalibrationTasks();

    // The scanner link. ConnectScanner replaces the current link with a new one and throws when
    // the scanner cannot be reached or set up; DisconnectScanner drops it without reconnecting.
    void ConnectScanner(const std::string& host, int port);
    // Links to the scanner on the link tasks' thread, beside serving, as a "ConnectScanner" that
    // came first would; failed, when given, hears why it did not link.
    void ConnectScannerBeside(const std::string& host, std::function<void(const std::string&)> failed);
    void DisconnectScanner();
    Descriptors::ScannerStatus ScannerStatus() const;
    bool Passthrough() const { return _passthrough; }
    // Tells every user interface whether a scanner is linked, and to which host.
    void SendScannerStatus();

    // Parameters of the engine's handlers that stand for the linked scanner: while none is linked,
    // a task whose handler takes one fails with its text before anything else is read.
    struct LinkedScanner {
        static constexpr const char* missing = "No scanner is connected.";
    };
    struct ScanningScanner {
        static constexpr const char* missing = "Cannot scan.  No scanner is connected.";
    };

    // The engine's own tasks.
    void ConnectScannerTask(Connection& connection, Task& task, const std::string& host);
    void DisconnectScannerTask(Connection& connection, Task& task);
    void GetScannerStatus(Connection& connection, Task& task);
    void DiscoverScannersTask(Connection& connection, Task& task);
    // The engine's tasks on the linked scanner's projects, and the free storage of both sides.
    void ListScannerProjectsTask(Connection& connection, Task& task, LinkedScanner);
    // The scanner checks the indexes itself.
    void RemoveScannerProjectsTask(Connection& connection, Task& task, LinkedScanner, const nlohmann::json& indexes);
    void StorageInfoTask(Connection& connection, Task& task);
    void DownloadScannerProjectTask(Connection& connection, Task& task, LinkedScanner,
                                    const Settings::ProjectIndex& index);
    void PullProjectTask(Connection& connection, Task& task, LinkedScanner, const Settings::ProjectIndex& index);
    void PushProjectTask(Connection& connection, Task& task, LinkedScanner, const Settings::ProjectIndex& index);
    // A scan captured by the linked scanner, which streams its camera images, processed here
    // and recorded in the connection's open project.
    void NewScan(Connection& connection, Task& task, ScanningScanner, Sorn::OpenProject& project,
                 const std::optional<Settings::Scan>& settings);

    // Requests of the engine to the linked scanner. A request is sent with an index from
    // firstRequestIndex upwards and waited for once; the wait returns the scanner's final report
    // or throws when the scanner failed it, the link was lost or the time ran out.
    std::int64_t BeginScannerRequest(const std::string& name, const nlohmann::json& input,
                                     const ProgressCallback& progress, nlohmann::json& sent,
                                     const ScannerPayloadBound& bound = {});
    nlohmann::json WaitForScannerRequest(std::int64_t index, const std::string& name, int timeoutMilliseconds,
                                         std::string* payload = nullptr, nlohmann::json* descriptor = nullptr);
    nlohmann::json ScannerRequest(const std::string& name, const nlohmann::json& input, int timeoutMilliseconds,
                                  std::string* payload = nullptr, nlohmann::json* descriptor = nullptr,
                                  const ProgressCallback& progress = {}, const ScannerPayloadBound& bound = {});
    // Uploads the payload as buffer 0 of the request before waiting. The upload takes the one
    // upload slot of the link, which the user interfaces' relayed uploads take too: it fails at
    // once while one of those is on its way, and refuses them while it is.
    nlohmann::json ScannerRequestWithPayload(const std::string& name, const nlohmann::json& input,
                                             std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                             int timeoutMilliseconds, const ProgressCallback& progress = {});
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
    // Whether a request of the engine's under that index still waits for the scanner's answer.
    bool AwaitsScannerRequest(std::int64_t index);
    void OnScannerTask(const nlohmann::json& task, const std::string& text);
    void OnScannerBufferHeader(const nlohmann::json& header);
    void OnScannerBufferPayload(std::string&& bytes, bool last);
    // A report of the scanner on a task of the user interfaces (an index below firstRequestIndex):
    // relayed to them, handed to the streamed scan, or dropped when it is not the report of the
    // task that holds its index.
    void OnForwardedTask(const nlohmann::json& task, const std::string& text);
    // Where the bytes of a buffer that the scanner begins for a task of the user interfaces go.
    enum class BufferRoute { Consume, Forward, Drop };
    BufferRoute RouteScannerBuffer(const nlohmann::json& header, const std::string& text);
    // The scanner said something about a relayed task (bytes of one of its buffers).
    void OnForwardedActivity(std::int64_t index);
    void OnScannerDisconnect(ScannerLink* link);
    // The text is sent as it is and not logged: its relayer logs it masked. Not to the user
    // interfaces that skips names, when given. Neither this nor the other forwarders wait for
    // the user interfaces to read: one whose queue the frame would take past interfaceQueueBound
    // is dropped instead.
    void ForwardTextToFrontend(const std::string& text, const std::function<bool(const Connection&)>& skips = {});
    // A buffer's header, which must not land between the frames of a download to an interface,
    // as a task's report may. The buffer's bytes go to the interfaces that got its header and
    // are still there: one that connected meanwhile, or one whose own local task holds the
    // buffer's index (it would take the bytes for that task's), never sees a part of it.
    void ForwardBufferHeaderToFrontend(const std::string& text);
    void ForwardBinaryToFrontend(std::string&& bytes);

protected:
    // Its Serve reads the arguments of the engine's handlers through the engine's Argument.
    friend class ProcessingServer;
    // The linked scanner's stand-ins, or what ProcessingServer::Argument reads; in Engine.cpp.
    template <typename Parameter>
    decltype(auto) Argument(Connection& connection, Task& task);

    // Routes a frame of a user interface: to the local task server, or to the linked scanner.
    void OnMessage(WebSocket::ConnectionHandle connection, WebSocket::MessagePointer message) override;
    // A user interface that leaves has its tasks on the scanner cancelled.
    void OnClose(WebSocket::ConnectionHandle connection) override;
    // Lets in the handshakes that the origin policy allows; a refused one is logged as a WARNING.
    std::optional<std::string> JudgeHandshake(const Handshake& handshake) override;

    // The fixed waits for the scanner (requests, reconnect series) are divided by this; tests
    // raise it so that they need not wait minutes.
    int _timeDivisor = 1;

    // Sends the scan task to the scanner, which streams its captures under the task's index into
    // _captureQueue until an end marker; a failed stream sets _captureFailed first. Throws, with
    // nothing sent, when a relayed task holds the index: the scanner could not tell the two apart.
    void BeginStreamedScan(const Connection& connection, const Task& task);
    // The scan's handler lets go of its index; the scanner is told to cancel the scan when it
    // still runs it. The scan as it stood.
    std::optional<RelayTable::Task> EndStreamedScan(const Connection& connection, const Task& task);
    CaptureQueue _captureQueue;
    // The most captures that waited for scan processing at once during the last streamed scan.
    std::atomic<std::size_t> _largestStreamQueueDepth{0};

private:
    // A calibration whose end the engine has switched the scanner back for, until the switch's
    // answer is collected.
    struct PendingRestore {
        std::int64_t request = 0;
        std::string name;
        bool completed = false;
    };

    // The processing server's table with the engine's own tasks added.
    TaskFunctions EngineTaskFunctions();
    int Scaled(int milliseconds) const;

    std::shared_ptr<ScannerLink> CurrentLink() const;
    void SendToScanner(const std::string& text);
    void SendToScanner(const void* bytes, std::size_t count);
    // Sends on that link while it is still the engine's; false, sending nothing, once another
    // link replaced it or it was closed. Throws when there was no link.
    bool SendOnLink(const std::shared_ptr<ScannerLink>& link, const std::string& text);
    bool SendOnLink(const std::shared_ptr<ScannerLink>& link, const void* bytes, std::size_t count);
    void ReconnectLoop();
    // Ends a running reconnect series and gives up a link set-up in progress; returns the new
    // generation, which a later link attempt carries.
    std::int64_t EndReconnectSeries();
    // Links as ConnectScanner does, unless a later link task or the engine's end gives the
    // attempt of that generation up; a link set-up that is given up ends within the time that
    // closing the new connection takes.
    void LinkScanner(const std::string& host, int port, std::int64_t generation);
    bool ChooseLinkMode();
    void FinishLinking(const std::shared_ptr<ScannerLink>& link, const std::string& host);
    void DropNewLink(const std::shared_ptr<ScannerLink>& link);
    bool SetUpGivenUp() const;
    void SetUpDesktopProcessing();
    void AdoptScannerSettings();
    void DownloadCalibrationFiles();
    void FailPendingRequests(const std::string& error);
    // The bound of the buffer that the scanner begins for the task index: its request's, or the
    // engine's for any other buffer that it collects.
    std::uint64_t CollectedBufferLimit(std::int64_t index);
    // Drops the buffer being collected, of which the scanner announced or sent (what) more than
    // its bound, and fails what waits for it.
    void RefuseCollectedBuffer(const std::string& what, std::uint64_t size);
    // Fails every relayed task towards the user interface that sent it.
    void ClearForwardedTasks(const std::string& error);
    void WatchRelayedTasks();
    // Gives the relayed upload up once it has fallen below the minimum rate of uploads; when to
    // look again.
    RelayTable::Clock::time_point WatchRelayedUpload();
    // A task was relayed: the watch looks at its deadlines anew.
    void WakeRelayWatch();
    void GiveUpRelayedTask(const RelayTable::Task& task, const std::string& error);
    // Cancels the tasks on the scanner, and switches the scanner back after the calibrations
    // among them, in line behind the relays before.
    void CancelOnScanner(const std::vector<RelayTable::Task>& tasks);
    // Sends the cancellation of the tasks at once, not behind a calibration's switch that waits
    // for the scanner: what the scanner was sent of them is there already, and a task still in
    // line is never sent. Only a streamed scan whose frame waits in line has its cancellation
    // follow it there.
    void CancelNow(const std::vector<RelayTable::Task>& tasks);
    // Before the link closes at the engine's end: the scanner cancels what it runs for the user
    // interfaces and takes scan processing back; each waiting sender gets its final report.
    void WindDownRelays();
    // The same before a linked scanner's connection is closed or replaced by a user's link task:
    // each waiting sender's task, and the streamed scan, fail with why.
    void WindDownLink(const std::string& why);
    // What both share, for the tasks as the table gave them up; the scanner, when linked, is
    // told within windDownMilliseconds; when names the occasion in the log.
    void WindDown(const std::vector<RelayTable::Task>& tasks, bool linked, const std::string& when,
                  const std::function<void(const RelayTable::Task&)>& answer);
    // "ConnectScanner" and "DisconnectScanner" wait for the scanner: they run on _linkJobs, not
    // among the tasks that the task server runs one at a time, so that a silent scanner never
    // holds the other user interfaces' tasks. Takes such a frame and answers it there.
    bool TakeLinkTask(Connection& connection, const WebSocket::MessagePointer& message);
    void RunLinkTask(Connection connection, Task task, std::int64_t generation);
    // The tasks' work once the reconnect series and set-ups of older generations were ended.
    void ConnectScannerAs(Task& task, const std::string& host, std::int64_t generation);
    void DisconnectScannerAs(Task& task);

    // Streamed scans (the scanner link's side runs on its I/O thread).
    bool ConsumesStreamedScan(std::int64_t index) const;
    std::optional<std::int64_t> StreamedScanIndex() const;
    void LetGoOfStreamedScan();
    void OnStreamedScanTask(const nlohmann::json& task, const std::string& text);
    void OnStreamedImage(std::string& bytes, const nlohmann::json& descriptor);
    // The first failure of a stream sets the text and the flag and ends the stream.
    void FailCapture(const std::string& error);
    void FeedCaptures(CaptureQueue& processing);
    void CancelScannerTask(const Task& task);
    // A user interface's "CancelTasks" list (all its tasks when null) reaches the scanner for
    // the interface's own relayed tasks and streamed scan only, named by the index as the
    // engine holds it: other interfaces' tasks are not this interface's to end, and the indexes
    // from firstRequestIndex on are the engine's own. Its own streamed scan is given up: the
    // scan is reported cancelled by the engine, and the scanner's answer is not relayed. A task
    // still in line never goes: the engine reports it cancelled.
    void CancelOwnRelays(const Connection& connection, const nlohmann::json* cancelled);
    // Whether the task server holds a task of the connection under the index: queued, parked for
    // its upload, or running.
    bool RunsLocally(const Connection& connection, std::int64_t index) const;

    void OnFrontendText(Connection& connection, WebSocket::MessagePointer& message);
    void RelayTask(Connection& connection, const nlohmann::json& task, const std::string& text);
    // Sends to the scanner at once, unless relays wait in line: then, or when it starts a line,
    // after them on _relayLine, where a failure is only logged. Called on the I/O thread, and with
    // startLine by whoever restores the scanner after a calibration. send gets the link that was
    // the engine's when the relay was called (null when there was none): a link change while the
    // relay waits in line must not hand what was meant for one scanner to the next one, where an
    // upload's bytes, say, would be taken by another task under the same index.
    using LinkSend = std::function<void(const std::shared_ptr<ScannerLink>& link)>;
    void RelayInOrder(LinkSend send, bool startLine = false);
    // Refuses the sender's upload for its relayed task while another interface's is on its way.
    void RefuseUpload(Connection& connection, std::int64_t index);
    void AnswerFailed(const Connection& connection, nlohmann::json task, const std::string& error);
    // Sends the engine's own report of a task to its user interface.
    void Answer(const Connection& connection, const nlohmann::json& task);
    // Relayed frames may carry passwords: they are logged masked by their relayer, not here. A
    // report goes between a download's frames; anything else waits for the download's end.
    void SendUnlogged(const Connection& connection, const std::string& text, bool report = true);
    // Calls sendOne(connection, last) for each user interface, last for the last one; a failure
    // is logged, unless the interface is dropped for not reading, and the others go on.
    template <typename SendOne>
    void ForwardToFrontend(const WebSocket::ConnectionSet& connections, SendOne&& sendOne);
    // Whether a relayed frame of the task under index, held by sender, is kept from the
    // connection: its own local task under that index would take the frame for its own.
    bool KeptFromRelay(const Connection& connection, std::int64_t index, const Connection& sender) const;
    // Never throws: the calibration's answer goes on to the user interfaces whatever the restore does.
    // The switch back to desktop processing goes at once, not behind another calibration's
    // switch that waits for the scanner's answer; that calibration switches the scanner again
    // when a switch back went while it waited (see _switchBacks), and a later calibration's
    // switch follows it.
    void StartRestore(const std::string& name, bool completed);
    // Sends the switch back; its answer is collected, and the calibration files are fetched, on
    // _restoreLine.
    void SwitchBack(const std::string& name, bool completed);
    // Collects the answers of the switches sent since the last run and fetches the calibration
    // files once for all the completed calibrations among them.
    void RunRestores();

    // The link, replaced and dropped under _linkMutex; senders take a copy under _linkPointerMutex
    // so that a link is never used after it was dropped.
    std::shared_ptr<ScannerLink> _link;
    mutable std::mutex _linkPointerMutex;
    // Set once the link is set up.
    std::string _host;
    // Under _linkPointerMutex: the link in _link is being set up, and was lost meanwhile.
    bool _settingUp = false;
    bool _setUpLost = false;
    std::mutex _linkMutex;
    std::atomic<bool> _userDisconnecting{false};
    std::atomic<std::int64_t> _reconnectGeneration{0};
    std::mutex _reconnectMutex;
    std::condition_variable _reconnectCondition;
    std::string _reconnectHost;
    bool _stopReconnect = false;
    std::atomic<bool> _connected{false};
    std::atomic<bool> _passthrough{false};
    // Read once, when the engine starts.
    const OriginPolicy _origins = OriginPolicy::FromEnvironment();

    // Held while an upload's header or frame takes its place in the upload slot and is handed to
    // the relay, so that another upload, which takes the slot under it too, follows only bytes
    // that are in line before it.
    std::mutex _uploadMutex;
    // The buffer of a relayed task that the scanner is sending: its task and the interfaces that
    // got its header, which alone get its bytes. Used on the link's thread.
    struct ForwardedBuffer {
        std::int64_t index = 0;
        Connection sender;
        WebSocket::ConnectionSet receivers;
    };
    ForwardedBuffer _forwardedBuffer;
    std::mutex _forwardedBufferMutex;

    // Every task that the scanner runs for the user interfaces, and the upload on its way to it.
    RelayTable _relays{[this] { return std::chrono::milliseconds(Scaled(relaySilenceMilliseconds)); }};
    // Wakes the relay watch when a task is relayed, or when the engine ends.
    std::mutex _watchMutex;
    std::condition_variable _watchCondition;
    std::uint64_t _watchWakes = 0;
    bool _stopRelayWatch = false;
    // A calibration was relayed on this link: the scanner may process on its own, and is
    // switched back before the engine ends.
    std::atomic<bool> _scannerMayProcess{false};
    std::atomic<std::int64_t> _nextRequestIndex{firstRequestIndex};
    std::map<std::int64_t, PendingRequest> _pendingRequests;
    std::mutex _pendingMutex;
    std::condition_variable _pendingCondition;
    // Under _pendingMutex: the generation of the link set-up in progress, -1 when none. Its
    // requests fail unanswered once _reconnectGeneration has moved on.
    std::int64_t _setUpGeneration = -1;
    std::int64_t _bufferTaskIndex = -1;
    nlohmann::json _bufferDescriptor;
    std::string _bufferBytes;
    std::uint64_t _bufferLimit = maximumCollectedBufferSize;
    bool _bufferRefused = false;

    // The index whose captures the scanner link hands to the scan; set while the scan holds it in
    // _relays, where its state is. Any index is a task's: none stands for no scan. Under
    // _streamedScanMutex, with whether the scan's frame has left for the scanner, which also
    // changes under _taskFramesMutex.
    std::optional<std::int64_t> _streamedScanIndex;
    bool _streamedScanSent = false;
    mutable std::mutex _streamedScanMutex;
    // Held while a task's frame is handed to the link and while a cancellation is: one that finds
    // the task on the scanner is sent after its frame.
    std::mutex _taskFramesMutex;
    // Counts the switches back to desktop processing, sent under _taskFramesMutex.
    std::atomic<std::uint64_t> _switchBacks{0};
    std::unique_ptr<StereoCapture> _pairingCapture;
    std::atomic<std::int32_t> _cameraFocus[2] = {0, 0};
    std::atomic<bool> _captureFailureClaimed{false};

    Thread _reconnectThread;
    Thread _relayWatchThread;
    SerialJobs _linkJobs;
    // The relays behind a calibration whose processing switch the scanner has not yet answered,
    // in the order they came; their count is under _relayLineMutex.
    std::mutex _relayLineMutex;
    int _relaysInLine = 0;
    SerialJobs _relayLine;
    // The switches back whose answers wait to be collected, and whether a run of RunRestores is
    // posted for them: one at most, so that restores never pile up behind a slow download.
    std::mutex _restoreMutex;
    std::vector<PendingRestore> _pendingRestores;
    bool _restoresPosted = false;
    // Collects the switches' answers and fetches the calibration files after relayed
    // calibrations, on one thread for the engine's life: threads started per calibration and
    // kept until the engine ends use up the process's threads after a few hundred calibrations.
    SerialJobs _restoreLine;
};

} // namespace Kor::Sorn
