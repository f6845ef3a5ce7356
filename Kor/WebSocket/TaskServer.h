#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/Buffer.h"
#include "Kor/WebSocket/Protocol.h"
#include "Kor/WebSocket/Server.h"
#include "Kor/WebSocket/SharedPayload.h"
#include "Kor/WebSocket/Task.h"

namespace Kor::WebSocket {

// Runs the tasks of all its connections one at a time, in arrival order, on the thread that
// calls Run, each through the handler registered under its "Type", and reports every task's
// state to the connection that sent it. Handlers exchange buffers and progress with their
// client while they run and call CheckForCancel to honour cancellation and termination.
class TaskServer : protected Server {
public:
    using TaskFunction = std::function<void(std::weak_ptr<void>&, Task&)>;
    using TaskFunctions = std::map<std::string, TaskFunction>;

    // Thrown by CheckForCancel; the process loop reports the task "Cancelled".
    class CancelException : public std::exception {
    public:
        const char* what() const noexcept override { return "Cancel exception."; }
    };

    // Where a completed upload is filed: connection (by owner), task index, buffer index.
    struct BufferKey {
        std::weak_ptr<void> connection;
        std::int64_t taskIndex = 0;
        int index = 0;

        bool operator<(const BufferKey& other) const;
    };

    // An upload whose header has arrived and whose bytes are still coming.
    struct IncomingBuffer {
        // Reads the header (the value of "Buffer") and moves its "Descriptor" out of it.
        explicit IncomingBuffer(nlohmann::json& header);

        std::int64_t taskIndex = 0;
        int index = 0;
        std::uint64_t size = 0;
        std::string data;
        nlohmann::json descriptor;
        // When the header arrived, from which the upload's average rate is measured.
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        // An upload for a task that has ended: its bytes are counted and let go.
        bool discarded = false;
        std::uint64_t discardedBytes = 0;
    };

    // Uploads declaring more bytes are refused at their header, before anything is allocated.
    static constexpr std::uint64_t maximumUploadSize = Protocol::maximumBufferSize;
    // Completed uploads that no handler has claimed yet, per connection; further headers of
    // that connection are refused until handlers take some or the uploads are removed.
    static constexpr std::size_t maximumStoredUploads = Protocol::maximumStoredBuffers;
    // Indexes of ended tasks remembered per connection, so that uploads which arrive for them
    // later are let go; the oldest are forgotten first. An upload in flight when its task ends
    // follows within moments, long before a client has ended this many further tasks.
    static constexpr std::size_t maximumEndedTasks = 1024;
    // A download waits before each further frame while the frame would take what is queued on
    // its connection beyond this, so that it does not copy the whole payload into the send
    // queue at once; and never beyond five sixths of the connection's bound (DownloadQueueBound),
    // which leaves room for what others send to that connection meanwhile.
    static constexpr std::size_t maximumQueuedBytes = Protocol::maximumQueuedBytes;

    TaskServer();
    ~TaskServer() override;

    void SetTaskFunctions(const TaskFunctions& functions);

    // Listens on the address and the port and serves connections until a termination signal
    // is recorded; the endpoint keeps running afterwards. Calls listening, when given, with the
    // port once it accepts connections.
    void Run(int port, const std::string& address = "::", const std::function<void(int)>& listening = {});

    using Server::ConnectionCount;
    using Server::Connections;
    using Server::Errors;
    using Server::LocalPort;

    // Throws CancelException when the running task was cancelled or termination was signalled.
    void CheckForCancel();

    bool WaitForBuffer(std::weak_ptr<void> connection, const Task& task, int index, int timeoutMilliseconds);
    // In the handler lane, takes the task out of it until its uploads of the given buffer indexes
    // are all complete, or one of them has failed; the task then runs again from its start, so a
    // handler calls this before it changes anything. The later GetBuffer calls find the uploads
    // there, and the one that failed throws its failure. Elsewhere, or without a time-out, it
    // returns at once.
    void AwaitUploads(std::weak_ptr<void> connection, const Task& task, const std::vector<int>& indexes,
                      int timeoutMilliseconds);
    // Takes the completed upload; the time-out measures silence, so an upload of any length
    // succeeds as long as its bytes keep arriving.
    Buffer GetBuffer(std::weak_ptr<void> connection, const Task& task, int index, int timeoutMilliseconds);
    std::size_t BufferCount() const;
    // Sends the header, then the bytes in frames of at most 32,000,000 bytes, as one sequence;
    // the bytes must stay valid until it returns.
    void SendBuffer(std::weak_ptr<void> connection, const nlohmann::json& header, const void* bytes,
                    std::uint64_t length);
    // The same for a payload framed beforehand, whose frames are queued as they are.
    void SendBuffer(std::weak_ptr<void> connection, const nlohmann::json& header, const SharedPayload& payload);
    // Records the progress under the name (the task's "Type" by default) and sends the task.
    void SendProgress(std::weak_ptr<void> connection, Task& task, const std::string& name, const Progress& progress);
    void SendProgress(std::weak_ptr<void> connection, Task& task, const Progress& progress);
    void SendMessage(std::weak_ptr<void> connection, const nlohmann::json& message);
    void SendTask(const std::weak_ptr<void>& connection, const Task& task);

    std::size_t TaskCount() const;
    std::string TaskList();

protected:
    void OnOpen(ConnectionHandle connection) override;
    void OnClose(ConnectionHandle connection) override;
    void OnFail(ConnectionHandle connection) override;
    void OnInterrupt(ConnectionHandle connection) override;
    // The frame dispatcher of the task protocol.
    void OnMessage(ConnectionHandle connection, MessagePointer message) override;

    virtual void ProcessStart() {}
    virtual void ProcessStop() {}
    virtual void ProcessIdle() {}
    virtual void ProcessTaskDone(const Task& task) { (void)task; }
    virtual void ProcessError(const std::string& error) { (void)error; }

    void Process();
    void PushTask(std::weak_ptr<void>& connection, Task& task);
    bool PopTask(std::weak_ptr<void>& connection, Task& task, int timeoutMilliseconds);
    void ProcessTask(std::weak_ptr<void>& connection, Task& task);
    void ReportStarted(std::weak_ptr<void>& connection, Task& task);
    void ReportCompleted(std::weak_ptr<void>& connection, Task& task);
    void ReportCancelled(std::weak_ptr<void>& connection, Task& task);
    void ReportFailed(std::weak_ptr<void>& connection, Task& task, const std::string& error);
    void RemoveTasks();
    // Drops the queued tasks and completed uploads of connections that are no longer open.
    void RemoveWorkOfClosedConnections();

    void CancelTasks(std::weak_ptr<void> connection, const std::vector<Task>& tasks);
    void CancelAllTasks(std::weak_ptr<void> connection);
    void RemoveBuffers();
    void RemoveBuffers(std::weak_ptr<void> connection);
    void RemoveBuffers(std::weak_ptr<void> connection, const std::vector<Task>& tasks);

    // Drops the stored uploads of a task that has ended, and the bytes still on their way of the
    // one it has in flight: nobody will take them, and they would count against the
    // connection's limit until it closes.
    void EndUploads(const std::weak_ptr<void>& connection, std::int64_t taskIndex);
    // What EndUploads does, without its log line; returns the number of stored uploads dropped.
    std::size_t DropUploads(const std::weak_ptr<void>& connection, std::int64_t taskIndex);
    // A new task frame under the index: its uploads are kept for it, including those that came
    // after an earlier task under that index ended; those of the connection's other ended tasks go.
    void ClaimUploads(const std::weak_ptr<void>& connection, std::int64_t taskIndex);
    // Drops the late uploads kept for longer than lateUploadHold.
    void DropExpiredLateUploads();
    // Forgets the ended tasks of a connection that has closed.
    void ForgetEndedTasks(const std::weak_ptr<void>& connection);
    // The index of a task, none when it has no usable one.
    static std::optional<std::int64_t> IndexOf(const Task& task);
    // Answers a task frame that cannot be parsed with a failure, when its "Index" can be read.
    void RefuseTask(const std::weak_ptr<void>& connection, const std::string& text, const std::string& error);
    void AddBufferMessage(std::weak_ptr<void> connection, nlohmann::json& header);
    void AddBufferPayload(std::weak_ptr<void> connection, std::string& payload);

    // How often the loops look at termination, disconnection and idleness (1000 ms), and how
    // long Process waits for a concurrent run to end (5 s). Tests shorten them.
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds processLockTimeout{5000};
    // An upload that has averaged fewer bytes per second than this since its header, once the
    // grace period has passed, fails its task: a client on the slowest wireless link still
    // sends many times more, and one that trickles its bytes would otherwise keep its task, and
    // what it has sent so far, for as long as it likes. Tests shorten the grace period.
    std::uint64_t minimumUploadRate = 16384;
    std::chrono::milliseconds uploadGrace{30000};
    // The failure of an upload of buffer `index` that has stayed below minimumUploadRate since it
    // started, empty while it has not; and when the bytes received so far fall below it.
    std::string SlowUploadFailure(int index, std::uint64_t received,
                                  std::chrono::steady_clock::time_point started) const;
    std::chrono::steady_clock::time_point SlowUploadDeadline(std::uint64_t received,
                                                             std::chrono::steady_clock::time_point started) const;
    // An upload completed for the index of a task that has ended is late, or the early upload of
    // a new task under that index, whose frame follows at once. It is kept until the
    // connection's next task frame, which takes it or lets it go, and at most this long; until
    // then it counts against the connection's limit. Tests shorten it.
    std::chrono::milliseconds lateUploadHold{10000};

    // A task that asked for an upload that is not complete yet. It leaves the handler lane
    // until the upload is complete or has failed, and then runs again from its start, without
    // a second "Started" report; the connection's later tasks wait behind it.
    struct ParkedTask {
        std::weak_ptr<void> connection;
        Task task;
        BufferKey key;
        std::chrono::milliseconds timeout{0};
        // The parking or the last header or frame of the upload; the time-out measures silence.
        std::chrono::steady_clock::time_point lastArrival;
        std::optional<std::chrono::steady_clock::time_point> uploadStarted;
        std::uint64_t received = 0;
        bool ready = false;
        // Why the upload failed; the task's next run fails with it.
        std::string failure;
    };
    // Thrown by GetBuffer to take a task out of the lane until the upload is complete. It is
    // no std::exception, so that handlers that catch those let it pass.
    struct UploadWait {
        BufferKey key;
        std::chrono::milliseconds timeout;
    };

    TaskFunctions taskFunctions;
    std::list<std::pair<std::weak_ptr<void>, Task>> taskQueue;
    std::list<ParkedTask> parkedTasks;
    mutable std::mutex taskMutex;
    std::condition_variable taskCondition;
    std::weak_ptr<void> currentConnection;
    Task currentTask;
    // The serialised "Input" of currentTask once a progress report needed it, and the pop it
    // belongs to.
    std::string currentInputText;
    std::uint64_t currentTaskNumber = 0;
    std::map<BufferKey, Buffer> receivedBuffers;
    mutable std::mutex bufferMutex;
    std::condition_variable bufferCondition;
    std::map<std::weak_ptr<void>, IncomingBuffer, std::owner_less<std::weak_ptr<void>>> incomingBuffers;
    // Per connection, the indexes of its ended tasks, oldest first (see maximumEndedTasks).
    std::map<std::weak_ptr<void>, std::deque<std::int64_t>, std::owner_less<std::weak_ptr<void>>> endedTasks;
    // Completed uploads for ended task indexes, with when they completed (see lateUploadHold).
    std::map<BufferKey, std::chrono::steady_clock::time_point> lateUploads;
    std::mutex sendMutex;
    // Threads waiting for sendMutex, and those of them that send one text frame; a download
    // lets the latter in between its frames and stops throttling itself for the former.
    std::atomic<int> sendWaiters{0};
    std::atomic<int> textWaiters{0};
    std::atomic<bool> cancelFlag{false};
    std::timed_mutex processMutex;

    // Sends one text frame; the lock keeps it from landing between the frames of a buffer.
    void SendText(const std::weak_ptr<void>& connection, const std::string& text);
    // Sends the header, then calls sendFrames(beforeFrame), which sends the frames in order and
    // calls beforeFrame(bytes sent with this frame) before each, all as one sequence.
    template <typename SendFrames>
    void SendBufferFrames(const std::weak_ptr<void>& connection, const nlohmann::json& header, std::uint64_t length,
                          SendFrames&& sendFrames);
    std::unique_lock<std::mutex> LockSend(bool oneTextFrame = false);

private:
    // The run of the task popped last, seen by the process thread alone: whether GetBuffer may
    // park it, whether it was started before, and the upload failure it is to report.
    struct RunState {
        bool mayPark = false;
        bool resumed = false;
        std::optional<BufferKey> failedKey;
        std::string failure;
    };

    void Park(std::weak_ptr<void>& connection, const UploadWait& wait);
    // Records what arrived of an upload for a task parked on it, and wakes the process loop
    // when the upload is complete. Takes taskMutex.
    void NoteUpload(const BufferKey& key, std::uint64_t received,
                    std::optional<std::chrono::steady_clock::time_point> started, bool complete);
    // Marks parked tasks whose upload has failed ready to report it; returns the earliest time
    // at which another may fail. Under taskMutex.
    std::chrono::steady_clock::time_point ExpireParkedTasks();
    std::list<std::pair<std::weak_ptr<void>, Task>>::iterator NextRunnableTask();
    bool HasParkedTask(const std::weak_ptr<void>& connection) const;
    std::size_t CancelParkedTasks(const std::weak_ptr<void>& connection, const std::optional<std::int64_t>& index);

    RunState m_run;
    std::thread::id m_processThread;

    std::string ProgressFrame(const std::weak_ptr<void>& connection, const Task& task);
    std::size_t DownloadQueueBound() const;
    void WaitForSendQueue(const std::weak_ptr<void>& connection, std::unique_lock<std::mutex>& lock,
                          std::size_t frameBytes);
    void RunProtected(const char* hook, const std::function<void()>& call);
    std::size_t StoredUploadCount(const std::weak_ptr<void>& connection) const;
    // Whether the connection's task of that index has ended. Under bufferMutex.
    bool HasEnded(const std::weak_ptr<void>& connection, std::int64_t taskIndex) const;
    template <typename Found>
    bool WaitForUpload(const std::weak_ptr<void>& connection, const Task& task, int index, int timeoutMilliseconds,
                       Found&& found);
    template <typename Match>
    std::size_t EraseBuffers(Match&& match, const std::weak_ptr<void>& connection);
};

} // namespace Kor::WebSocket
