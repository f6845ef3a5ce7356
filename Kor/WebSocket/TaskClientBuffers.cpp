/*
 * Puts received buffers together and hands them out, and sends buffers the other way. A header
 * announces the size and the keys, the binary frames after it are gathered in m_pendingPayload,
 * and the complete buffer moves into m_buffers under its task index and buffer index. Callers wait
 * on m_bufferCondition under m_bufferMutex and take buffers out. The pending members are mostly
 * used outside that mutex, so AddBufferMessage and AddBufferPayload must not run at the same time.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/WebSocket/Deadline.h"
#include "Kor/WebSocket/Protocol.h"
#include "Kor/WebSocket/TaskClient.h"

namespace Kor::WebSocket {

namespace {

// A header without "Size" counts as 0 bytes. Even then the header alone stores nothing:
// AddBufferPayload must run once to complete the buffer.
std::uint64_t AnnouncedSize(const nlohmann::json& header) {
    const auto size = header.find("Size");
    return size == header.end() ? 0 : JsonChecks::ReadInteger<std::uint64_t>(*size, "buffer size");
}

std::string TaskText(const nlohmann::json& task) {
    return task.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void TaskClient::AddBufferMessage(nlohmann::json& header) {
    Buffer::CheckMessage(header);
    const auto size = AnnouncedSize(header);
    // Both indexes are read here only to check them: a header that fails throws now, not in
    // AddBufferPayload after all its bytes have arrived.
    JsonChecks::ReadInteger<std::int64_t>(header.at("Task").at("Index"), "task index");
    JsonChecks::ReadInteger<int>(header.at("Index"), "buffer index");
    // A refused header also ends the pending buffer: the frames that follow belong to the
    // refused one and must not be appended to it.
    m_pendingHeader = nlohmann::json::object();
    m_pendingPayload.clear();
    // A buffer of exactly the maximum size is still accepted.
    if (size > Protocol::maximumBufferSize) {
        LOG(WARNING) << "Buffer of " << size << " bytes refused.  The maximum size is " << Protocol::maximumBufferSize
                     << " bytes.";
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        // Counts complete buffers that nobody has taken yet; GetBuffer and GetBuffers make room
        // again.
        if (m_buffers.size() >= Protocol::maximumStoredBuffers) {
            LOG(WARNING) << "Buffer refused.  " << Protocol::maximumStoredBuffers << " buffers are waiting to be taken.";
            return;
        }
    }
    // Set last, so that both refusals above leave the header empty and the frames that follow are
    // rejected by AddBufferPayload.
    m_pendingHeader = std::move(header);
}

void TaskClient::AddBufferPayload(std::string& payload) {
    // Both the initial null and the empty object set after a finished or refused buffer count as
    // empty, meaning that no buffer is pending.
    if (m_pendingHeader.empty()) {
        KOR_THROW("No buffer message was received before receiving data.  The data will be ignored.");
    }
    const auto size = AnnouncedSize(m_pendingHeader);
    Protocol::AppendPayload(m_pendingPayload, payload, size);
    // With "Size" 10 and frames of 6 and 4 bytes, the first call returns here with 6 bytes
    // gathered and the second reaches 10 and stores the buffer.
    if (m_pendingPayload.size() < size) {
        return;
    }
    Buffer buffer;
    if (const auto descriptor = m_pendingHeader.find("Descriptor"); descriptor != m_pendingHeader.end()) {
        buffer.descriptor = std::move(*descriptor);
    }
    buffer.data = std::move(m_pendingPayload);
    // A moved-from string has an unspecified value; the next buffer needs it empty.
    m_pendingPayload.clear();
    const BufferKey key{JsonChecks::ReadInteger<std::int64_t>(m_pendingHeader.at("Task").at("Index"), "task index"),
                        JsonChecks::ReadInteger<int>(m_pendingHeader.at("Index"), "buffer index")};
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        // A buffer still stored under the same key is replaced.
        m_buffers[key] = std::move(buffer);
        m_pendingHeader = nlohmann::json::object();
    }
    // The waiters look for different keys on one condition, so waking a single one could pick a
    // thread that this buffer does not concern.
    m_bufferCondition.notify_all();
}

std::uint64_t TaskClient::BufferCount(const Task& task) const { return BufferIndexes(task).size(); }

std::set<int> TaskClient::BufferIndexes(const Task& task) const {
    const auto taskIndex = task.Index();
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    std::set<int> indexes;
    // INT_MIN is the lowest possible buffer index, so the search starts at the task's first entry.
    // With the keys (3,0), (3,2) and (4,1), task 3 yields 0 and 2 and the loop ends at (4,1).
    for (auto buffer = m_buffers.lower_bound({taskIndex, INT_MIN});
         buffer != m_buffers.end() && buffer->first.first == taskIndex; ++buffer) {
        indexes.insert(buffer->first.second);
    }
    return indexes;
}

bool TaskClient::WaitForBuffer(const Task& task, int index, int timeoutMilliseconds) {
    return WaitForBuffers(task, {index}, timeoutMilliseconds);
}

// Leaves the buffers stored, so another thread may take them before the caller does. An empty set
// is satisfied at once.
bool TaskClient::WaitForBuffers(const Task& task, const std::set<int>& indexes, int timeoutMilliseconds) {
    const auto taskIndex = task.Index();
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    return WaitWithTimeout(lock, m_bufferCondition, timeoutMilliseconds, [&] {
        for (const int index : indexes) {
            if (m_buffers.count({taskIndex, index}) == 0) {
                return false;
            }
        }
        return true;
    });
}

// With an empty set the condition can never hold, unlike in WaitForBuffers.
bool TaskClient::WaitForAnyBuffer(const Task& task, const std::set<int>& indexes, int timeoutMilliseconds) {
    const auto taskIndex = task.Index();
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    return WaitWithTimeout(lock, m_bufferCondition, timeoutMilliseconds, [&] {
        return std::any_of(indexes.begin(), indexes.end(), [&](int index) {
            return m_buffers.count({taskIndex, index}) != 0;
        });
    });
}

// The condition itself takes the buffer, so finding and removing it happen under one lock. m_tasks
// is not consulted: buffers can still be taken after GetFinishedTask removed their task.
Buffer TaskClient::GetBuffer(const Task& task, int index, int timeoutMilliseconds) {
    const auto taskIndex = task.Index();
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    Buffer buffer;
    const bool found = WaitWithTimeout(lock, m_bufferCondition, timeoutMilliseconds, [&] {
        const auto stored = m_buffers.find({taskIndex, index});
        if (stored == m_buffers.end()) {
            return false;
        }
        buffer = std::move(stored->second);
        m_buffers.erase(stored);
        return true;
    });
    if (!found) {
        KOR_THROW("Buffer " + std::to_string(index) + " timed out : " + TaskText(task));
    }
    return buffer;
}

std::map<int, Buffer> TaskClient::GetBuffers(const Task& task, const std::set<int>& indexes, int timeoutMilliseconds) {
    const auto taskIndex = task.Index();
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    std::map<int, Buffer> buffers;
    const bool found = WaitWithTimeout(lock, m_bufferCondition, timeoutMilliseconds, [&] {
        // Checks all indexes before taking any. If 0 and 1 are wanted and only 0 is there, 0 stays
        // stored and a time-out loses nothing.
        for (const int index : indexes) {
            if (m_buffers.count({taskIndex, index}) == 0) {
                return false;
            }
        }
        for (const int index : indexes) {
            const auto stored = m_buffers.find({taskIndex, index});
            buffers.emplace(index, std::move(stored->second));
            m_buffers.erase(stored);
        }
        return true;
    });
    if (!found) {
        KOR_THROW("Buffers timed out : " + TaskText(task));
    }
    return buffers;
}

void TaskClient::SendBuffer(const nlohmann::json& header, const void* bytes, std::uint64_t size) {
    const auto* payload = static_cast<const char*>(bytes);
    // Encoded before the lock and the first Send, so a header that cannot be encoded throws with
    // nothing sent.
    const auto headerText = header.dump();
    std::lock_guard<std::mutex> lock(m_sendBufferMutex);
    Send(headerText, Opcode::Text);
    Protocol::ForEachPayloadFrame(size, [&](std::uint64_t offset, std::uint64_t frame) {
        // Waits before each frame, not once per buffer, so the queue is checked again after every
        // frame added.
        WaitForSendQueue();
        Send(payload + offset, static_cast<std::size_t>(frame), Opcode::Binary);
    });
}

void TaskClient::WaitForSendQueue() {
    // The library copies every frame into its queue; without this wait a large payload would
    // be copied whole into memory before the first byte left.
    try {
        // Polls every millisecond. The limit is compared before a frame is added, so the queue may
        // exceed it by that one frame.
        while (ConnectionBufferSize() > Protocol::maximumQueuedBytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception&) {
        // The connection is gone; the send that follows reports it.
    }
}

} // namespace Kor::WebSocket
