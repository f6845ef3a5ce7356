#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/Buffer.h"
#include "Kor/WebSocket/Client.h"
#include "Kor/WebSocket/Task.h"

namespace Kor::WebSocket {

// The client side of the task protocol: sends tasks to a task server and keeps a tracked copy
// of each, into which the server's updates are merged, and lets callers wait, with time-outs in
// milliseconds, until a task changes, reports progress or finishes. It also collects the
// buffers and messages the server sends and sends buffers of its own.
//
// Every operation may be called from any thread. Tasks are tracked until GetFinishedTask or
// GetCompletedTask takes them; buffers until GetBuffer or GetBuffers takes them; messages until
// WaitForMessage takes them. The message queue is not bounded: callers that expect messages
// take them.
class TaskClient : public Client {
public:
    TaskClient();
    ~TaskClient() override;

    void Disconnect(std::uint16_t code, const std::string& reason);

    // Creates the task {"Index": next index, "Type": name}, sends it and returns it.
    Task SendTask(const std::string& name);
    // Tracks the task under its "Index" and sends it.
    void SendTask(const Task& task);
    void AddTask(const Task& task);
    // Merges "State", "Output", "Error" and the named "Progress" entries of a server update
    // into the tracked task of the same "Index".
    void UpdateTask(const Task& update);
    std::vector<Task> Tasks() const;

    // Each wait throws "Task index N does not exist." when the task is not tracked, also when
    // another thread takes it away while waiting.
    bool WaitForTask(const Task& task, int timeoutMilliseconds);
    // Refreshes the caller's copy once the tracked task differs from it.
    bool WaitForUpdate(Task& task, int timeoutMilliseconds);
    // Refreshes the caller's copy once the tracked "Progress" differs from it or the task finished.
    bool WaitForProgress(Task& task, int timeoutMilliseconds);
    Task GetFinishedTask(const Task& task, int timeoutMilliseconds);
    // As GetFinishedTask, and throws unless the task completed.
    Task GetCompletedTask(const Task& task, int timeoutMilliseconds);

    void CancelTasks(const std::vector<Task>& tasks);
    void CancelTask(const Task& task);
    void CancelAllTasks();

    std::uint64_t BufferCount(const Task& task) const;
    std::set<int> BufferIndexes(const Task& task) const;
    bool WaitForBuffer(const Task& task, int index, int timeoutMilliseconds);
    bool WaitForBuffers(const Task& task, const std::set<int>& indexes, int timeoutMilliseconds);
    // True as soon as one of the buffers is there.
    bool WaitForAnyBuffer(const Task& task, const std::set<int>& indexes, int timeoutMilliseconds);
    Buffer GetBuffer(const Task& task, int index, int timeoutMilliseconds);
    std::map<int, Buffer> GetBuffers(const Task& task, const std::set<int>& indexes, int timeoutMilliseconds);
    // Sends the header, then the bytes in frames of at most 32,000,000 bytes; the bytes must
    // stay valid until it returns. Buffers sent from several threads go one after the other.
    void SendBuffer(const nlohmann::json& header, const void* bytes, std::uint64_t size);

    // Takes the oldest message the server sent.
    bool WaitForMessage(nlohmann::json& message, int timeoutMilliseconds);

protected:
    // The frame dispatcher of the task protocol, on the I/O thread.
    void OnMessage(ConnectionHandle connection, MessagePointer message) override;
    // Marks every unfinished tracked task "Disconnected".
    void OnClose(ConnectionHandle connection) override;

    // The index of the next task this client builds; each call takes one.
    std::int64_t NextTaskIndex() { return m_taskCounter.fetch_add(1); }

    void AddBufferMessage(nlohmann::json& header);
    void AddBufferPayload(std::string& payload);

private:
    using BufferKey = std::pair<std::int64_t, int>;
    template <typename Condition>
    bool WaitForTaskCondition(const Task& task, int timeoutMilliseconds, Condition&& condition);
    void WaitForSendQueue();

    std::map<std::int64_t, Task> m_tasks;
    mutable std::mutex m_taskMutex;
    std::condition_variable m_taskCondition;
    std::map<BufferKey, Buffer> m_buffers;
    nlohmann::json m_pendingHeader;
    std::string m_pendingPayload;
    mutable std::mutex m_bufferMutex;
    std::condition_variable m_bufferCondition;
    std::mutex m_messageMutex;
    std::condition_variable m_messageCondition;
    std::deque<nlohmann::json> m_messages;
    std::atomic<std::int64_t> m_taskCounter{0};
    // Keeps a buffer's header and its frames together when several threads send buffers.
    std::mutex m_sendBufferMutex;
};

} // namespace Kor::WebSocket
