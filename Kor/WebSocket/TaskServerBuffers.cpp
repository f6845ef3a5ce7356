/*
 * Takes uploads in from connections, hands them to task handlers, and sends downloads and progress
 * back. A header opens the one pending upload of its connection in incomingBuffers, binary frames
 * append to it, and once complete it moves to receivedBuffers, where a handler claims it by
 * connection, task index and buffer index. bufferMutex guards those maps; after releasing it,
 * arrivals wake blocked handlers through bufferCondition and parked tasks through NoteUpload. A
 * handler on the process thread whose upload is incomplete may leave by throwing UploadWait and
 * run again later, while other callers block. Downloads hold sendMutex from header to last frame,
 * except while they let a waiting text frame in.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/Logging.h"
#include "Kor/WebSocket/Protocol.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::WebSocket {

// A missing "Task" or "Index" throws here. "Size" and "Descriptor" are optional: without them the
// size stays 0 and the descriptor null.
TaskServer::IncomingBuffer::IncomingBuffer(nlohmann::json& header)
    : taskIndex(JsonChecks::ReadInteger<std::int64_t>(header.at("Task").at("Index"), "task index")),
      index(JsonChecks::ReadInteger<int>(header.at("Index"), "buffer index")) {
    if (const auto found = header.find("Size"); found != header.end()) {
        size = JsonChecks::ReadInteger<std::uint64_t>(*found, "buffer size");
    }
    if (const auto found = header.find("Descriptor"); found != header.end()) {
        descriptor = std::move(*found);
    }
}

// The header is parsed before the lock is taken, so one that throws leaves a pending upload
// untouched.
void TaskServer::AddBufferMessage(std::weak_ptr<void> connection, nlohmann::json& header) {
    IncomingBuffer incoming(header);
    // Key and start time are copied now because incoming may be moved into the map below, while
    // NoteUpload still needs both.
    const BufferKey key{connection, incoming.taskIndex, incoming.index};
    const auto started = incoming.started;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        const auto pending = incomingBuffers.find(connection);
        // Binary frames carry no index of their own, so a connection can have only one upload
        // open; a second header replaces the unfinished one and its bytes are lost.
        if (pending != incomingBuffers.end()) {
            LOG(WARNING) << "A buffer message was set but never used.";
            incomingBuffers.erase(pending);
        }
        // A refused header also ends the pending upload: the frames that follow belong to the
        // refused one and must not be appended to it.
        if (incoming.size > maximumUploadSize) {
            LOG(WARNING) << ConnectionAddress(connection) << " buffer of " << incoming.size
                         << " bytes refused.  The maximum size is " << maximumUploadSize << " bytes.";
        } else if (StoredUploadCount(connection) >= maximumStoredUploads) {
            LOG(WARNING) << ConnectionAddress(connection) << " buffer refused.  " << maximumStoredUploads
                         << " buffers of this connection are waiting to be used.";
        } else {
            incomingBuffers.emplace(connection, std::move(incoming));
            accepted = true;
        }
    }
    // Waiters are woken after a refusal too, since the upload they were watching may just have
    // been erased.
    bufferCondition.notify_all();
    if (accepted) {
        NoteUpload(key, 0, started, false);
    }
}

// A frame belongs to whatever upload its connection has pending. With a size of 100 and frames of
// 40, 40 and 20 bytes, received goes 40, 80, 100, and the third frame completes the upload.
void TaskServer::AddBufferPayload(std::weak_ptr<void> connection, std::string& payload) {
    BufferKey key{connection, 0, 0};
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point started;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        const auto pending = incomingBuffers.find(connection);
        if (pending == incomingBuffers.end()) {
            KOR_THROW("No buffer message was received before receiving data.  The data will be ignored.");
        }
        auto& upload = pending->second;
        // The entry of a discarded upload stays until its declared size has gone by; erased
        // earlier, its remaining frames would be taken for data without a header.
        if (upload.discarded) {
            upload.discardedBytes += payload.size();
            if (upload.discardedBytes >= upload.size) {
                incomingBuffers.erase(pending);
            }
            return;
        }
        Protocol::AppendPayload(upload.data, payload, upload.size);
        VLOG(1) << ConnectionAddress(connection) << " --> " << upload.data.size() << " of " << upload.size << " bytes";
        // The indexes, count and start time are copied out while the entry exists: on completion
        // it is erased, and upload would then refer to nothing.
        key.taskIndex = upload.taskIndex;
        key.index = upload.index;
        received = upload.data.size();
        started = upload.started;
        complete = received >= upload.size;
        if (complete) {
            const BufferKey stored{connection, upload.taskIndex, upload.index};
            // Assignment replaces an unclaimed buffer already stored under the same key, so the
            // last upload wins.
            receivedBuffers[stored] = Buffer{std::move(upload.descriptor), std::move(upload.data)};
            incomingBuffers.erase(pending);
            if (HasEnded(connection, stored.taskIndex)) {
                lateUploads[stored] = std::chrono::steady_clock::now();
            }
        }
    }
    bufferCondition.notify_all();
    NoteUpload(key, received, started, complete);
}

// Waits under bufferMutex until the upload is stored, then calls found with its iterator, still
// locked, so that found may move the buffer out and erase it. Returns false after a silence of the
// given length: with 5000 ms, a frame arriving after 4 s moves the deadline to 9 s. A time-out of
// 0 looks once without sleeping, yet still throws for an upload that is too slow.
template <typename Found>
bool TaskServer::WaitForUpload(const std::weak_ptr<void>& connection, const Task& task, int index,
                               int timeoutMilliseconds, Found&& found) {
    const BufferKey key{connection, JsonChecks::ReadInteger<std::int64_t>(task.at("Index"), "task index"), index};
    const auto timeout = std::chrono::milliseconds(timeoutMilliseconds);
    std::unique_lock<std::mutex> lock(bufferMutex);
    std::optional<std::size_t> seenBytes;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto received = receivedBuffers.find(key); received != receivedBuffers.end()) {
            found(received);
            return true;
        }
        auto wakeUp = deadline;
        const auto pending = incomingBuffers.find(connection);
        if (pending != incomingBuffers.end() && pending->second.taskIndex == key.taskIndex &&
            pending->second.index == index) {
            const auto& upload = pending->second;
            // seenBytes starts empty and so differs even from 0 bytes: the first sight of a header
            // restarts the time-out as well.
            if (seenBytes != upload.data.size()) {
                // Bytes are still arriving: the time-out measures silence, not the whole transfer.
                seenBytes = upload.data.size();
                deadline = std::chrono::steady_clock::now() + timeout;
                continue;
            }
            // Steady trickling keeps resetting the silence deadline, so the average rate is
            // checked separately. At 16384 bytes per second, an upload needs 491,520 bytes by the
            // end of the 30 s grace period.
            if (auto failure = SlowUploadFailure(index, upload.data.size(), upload.started); !failure.empty()) {
                KOR_THROW(failure);
            }
            // The average also falls while nothing arrives, so the wait ends at the moment it
            // would drop below the minimum, if that comes before the deadline.
            wakeUp = std::min(deadline, SlowUploadDeadline(upload.data.size(), upload.started));
        }
        // The clock decides, not the result of the wait, because a wake-up may concern another
        // connection. The stored buffers were looked at first, so an upload completing at the last
        // moment still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        bufferCondition.wait_until(lock, wakeUp);
    }
}

// Leaves the buffer stored for a later GetBuffer. It blocks its caller even on the process thread
// and does not park the task.
bool TaskServer::WaitForBuffer(std::weak_ptr<void> connection, const Task& task, int index, int timeoutMilliseconds) {
    return WaitForUpload(connection, task, index, timeoutMilliseconds, [](auto) {});
}

void TaskServer::AwaitUploads(std::weak_ptr<void> connection, const Task& task, const std::vector<int>& indexes,
                              int timeoutMilliseconds) {
    // The thread is compared first because m_run belongs to the process thread; other threads must
    // return before reading it.
    if (std::this_thread::get_id() != m_processThread || !m_run.mayPark || timeoutMilliseconds <= 0) {
        return;
    }
    // From here on the handler changes things that a second run would change again.
    m_run.mayPark = false;
    const auto taskIndex = task.Index();
    std::optional<BufferKey> missing;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        for (const int index : indexes) {
            const BufferKey key{connection, taskIndex, index};
            if (receivedBuffers.count(key) == 0) {
                // The first missing upload is enough. With 0 stored and 1 and 2 missing, this
                // throws for 1, and the same call in the next run looks for the rest.
                missing = key;
                break;
            }
        }
    }
    if (missing) {
        throw UploadWait{*missing, std::chrono::milliseconds(timeoutMilliseconds)};
    }
}

Buffer TaskServer::GetBuffer(std::weak_ptr<void> connection, const Task& task, int index, int timeoutMilliseconds) {
    const bool inLane = std::this_thread::get_id() == m_processThread;
    // The failure is thrown only when the handler asks for the very buffer that failed, and once:
    // the key is cleared first, so a further call for it waits normally.
    if (inLane && m_run.failedKey && m_run.failedKey->taskIndex == task.Index() && m_run.failedKey->index == index) {
        m_run.failedKey.reset();
        m_run.mayPark = false;
        KOR_THROW(m_run.failure);
    }
    // A task whose first upload is not complete leaves the lane, so that nobody waits for its
    // bytes but itself; it comes back when the upload is complete.
    const bool mayPark = inLane && m_run.mayPark && timeoutMilliseconds > 0;
    Buffer buffer;
    // A task that may park passes 0 and only looks. The late entry goes before the stored one
    // because received->first lives in the element erased last.
    const bool found = WaitForUpload(connection, task, index, mayPark ? 0 : timeoutMilliseconds, [&](auto received) {
        buffer = std::move(received->second);
        lateUploads.erase(received->first);
        receivedBuffers.erase(received);
    });
    // Only the first GetBuffer of a run may park: a buffer taken by it is gone from the store, so
    // a run repeated from the start would miss it. The local mayPark keeps the earlier answer for
    // the test below.
    if (inLane) {
        m_run.mayPark = false;
    }
    if (!found && mayPark) {
        throw UploadWait{BufferKey{connection, task.Index(), index}, std::chrono::milliseconds(timeoutMilliseconds)};
    }
    if (!found) {
        KOR_THROW("Data transfer timeout for task buffer " + std::to_string(index) + " : " + task.dump());
    }
    return buffer;
}

// Counts the completed, unclaimed uploads of all connections together, without those still
// arriving.
std::size_t TaskServer::BufferCount() const {
    std::lock_guard<std::mutex> lock(bufferMutex);
    return receivedBuffers.size();
}

template <typename SendFrames>
void TaskServer::SendBufferFrames(const std::weak_ptr<void>& connection, const nlohmann::json& header,
                                  std::uint64_t length, SendFrames&& sendFrames) {
    // Serialised before the lock is taken, so that a large header does not hold up other senders.
    const auto headerText = header.dump();
    const auto address = ConnectionAddress(connection);
    const int verbosity = Logging::Internal::threadVerbosity;
    auto lock = LockSend();
    VLOG(verbosity) << address << " <-- " << Protocol::LogText(headerText);
    Send(connection, headerText, Opcode::Text);
    std::uint64_t sent = 0;
    // The callback receives running totals, and the difference to the last one is the size of the
    // frame. For 70,000,000 bytes the totals 32,000,000, 64,000,000 and 70,000,000 give frames of
    // 32,000,000, 32,000,000 and 6,000,000.
    sendFrames([&](std::uint64_t end) {
        WaitForSendQueue(connection, lock, static_cast<std::size_t>(end - sent));
        sent = end;
        VLOG(verbosity) << address << " <-- " << end << " of " << length << " bytes";
    });
}

void TaskServer::SendBuffer(std::weak_ptr<void> connection, const nlohmann::json& header, const void* bytes,
                            std::uint64_t length) {
    const auto* payload = static_cast<const char*>(bytes);
    SendBufferFrames(connection, header, length, [&](const auto& beforeFrame) {
        Protocol::ForEachPayloadFrame(length, [&](std::uint64_t offset, std::uint64_t frame) {
            // Called before the copy is made, so that a throttled download holds no extra frame in
            // memory while it waits.
            beforeFrame(offset + frame);
            // The library would copy the bytes twice (into a message, then into its frame); a
            // payload of our own goes onto the wire as it is.
            Send(connection, std::string(payload + offset, static_cast<std::size_t>(frame)), Opcode::Binary);
        });
    });
}

void TaskServer::SendBuffer(std::weak_ptr<void> connection, const nlohmann::json& header,
                            const SharedPayload& payload) {
    SendBufferFrames(connection, header, payload.Size(), [&](const auto& beforeFrame) {
        std::uint64_t end = 0;
        // Frame ends are summed from the payloads themselves, since the payload was split
        // beforehand.
        for (const auto& frame : payload.Frames()) {
            end += frame->get_payload().size();
            beforeFrame(end);
            Send(connection, frame);
        }
    });
}

std::size_t TaskServer::DownloadQueueBound() const {
    // With a connection limit of 60,000,000 the second term is 50,000,000, and the smaller of the
    // two bounds applies.
    return std::min(maximumQueuedBytes, connectionQueueLimit - connectionQueueLimit / 6);
}

// Returns with the lock held, whether the queue has drained, another sender is waiting or the
// connection is gone. With a bound of 50,000,000 and 20,000,000 queued, a frame of 32,000,000
// waits until less is queued.
void TaskServer::WaitForSendQueue(const std::weak_ptr<void>& connection, std::unique_lock<std::mutex>& lock,
                                  std::size_t frameBytes) {
    // Only the I/O thread drains the queue, and it may itself be waiting for sendMutex (it
    // reports cancelled tasks). A waiter with a single text frame gets the lock until its frame
    // is out: every receiver takes a task frame between a buffer's binary frames. Other waiters
    // could start a buffer of their own in between; for them the download goes on unthrottled
    // rather than deadlock. A frame larger than the bound goes once nothing else is queued.
    const auto waitsForReader = [&] {
        const auto queued = QueuedBytes(connection);
        return queued > 0 && queued + frameBytes + queuedFrameOverhead > DownloadQueueBound();
    };
    try {
        while (waitsForReader()) {
            if (textWaiters > 0) {
                lock.unlock();
                // The pause gives the waiting thread time to take the mutex; relocking at once
                // could win it straight back. The queue is then measured afresh, as the text frame
                // has added to it.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock = LockSend();
            } else if (sendWaiters > 0) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    } catch (const std::exception&) {
        // The connection is gone; the send that follows reports it.
    }
}

void TaskServer::SendProgress(std::weak_ptr<void> connection, Task& task, const std::string& name,
                              const Progress& progress) {
    // The entry stays in the task, so later reports also carry the progress recorded under other
    // names.
    task["Progress"][name] = progress;
    SendText(connection, ProgressFrame(connection, task));
}

std::string TaskServer::ProgressFrame(const std::weak_ptr<void>& connection, const Task& task) {
    // Handlers report progress often and rarely change their input, which can be large:
    // comparing it with the copy taken at the start costs a small part of serialising it.
    const auto input = task.find("Input");
    // A missing or primitive input is cheap to serialise, so it needs neither the lock nor the
    // cached text.
    if (input == task.end() || input->is_primitive()) {
        return Protocol::TaskFrame(task);
    }
    std::unique_lock<std::mutex> lock(taskMutex);
    // Must run under taskMutex. The inputs are compared last, as the costliest test, and a handler
    // that changed its input gets a full serialisation instead of outdated text.
    const auto isCurrent = [&] {
        const auto currentInput = currentTask.find("Input");
        return SameConnection(connection, currentConnection) && currentInput != currentTask.end() &&
               currentTask.value("Index", nlohmann::json()) == task.value("Index", nlohmann::json()) &&
               *currentInput == *input;
    };
    if (!isCurrent()) {
        lock.unlock();
        return Protocol::TaskFrame(task);
    }
    // Empty reliably means not serialised yet, because an object or array dumps to at least two
    // characters.
    if (currentInputText.empty()) {
        // Serialised without the lock, which the I/O thread needs meanwhile.
        const auto number = currentTaskNumber;
        lock.unlock();
        auto text = input->dump();
        lock.lock();
        // Another task may have been popped while the lock was released. The pop number catches
        // even one with the same index and input, so the text is not stored for the wrong run.
        if (number != currentTaskNumber || !isCurrent()) {
            lock.unlock();
            return Protocol::TaskFrame(task);
        }
        currentInputText = std::move(text);
    }
    // The frame is built under the lock because currentInputText is shared and may change with the
    // next pop.
    return Protocol::TaskFrame(task, currentInputText);
}

// A task without a string "Type" throws here, before any progress is recorded or sent.
void TaskServer::SendProgress(std::weak_ptr<void> connection, Task& task, const Progress& progress) {
    SendProgress(std::move(connection), task, task.at("Type").get<std::string>(), progress);
}

void TaskServer::SendMessage(std::weak_ptr<void> connection, const nlohmann::json& message) {
    SendText(connection, Protocol::MessageFrame(message));
}

} // namespace Kor::WebSocket
