#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include <glog/logging.h>
#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Server/TaskTable.h"
#include "Kor/Sorn/SornTask.h"
#include "ScannerFrames.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

namespace {

// A relay holds at most one frame per receiver in its send queue: before the next frame it waits
// until the last has left, so that a fast sender cannot make the engine queue without bound. A
// receiver that takes nothing for this long is given the frame anyway.
constexpr auto maximumDrainWait = std::chrono::seconds(10);

// Counts a wait while it lasts.
class CountedWait {
public:
    explicit CountedWait(std::atomic<int>& waits) : m_waits(waits) { ++m_waits; }
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;
    ~CountedWait() { --m_waits; }

private:
    std::atomic<int>& m_waits;
};

template <typename QueuedBytes>
void WaitUntilSent(QueuedBytes&& queuedBytes) {
    const auto end = std::chrono::steady_clock::now() + maximumDrainWait;
    try {
        while (queuedBytes() > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } catch (const std::exception&) {
        // The connection is gone; the send that follows reports it.
    }
}

} // namespace

std::shared_ptr<ScannerLink> Engine::CurrentLink() const {
    std::lock_guard<std::mutex> lock(_linkPointerMutex);
    return _link;
}

void Engine::SendToScanner(const std::string& text) {
    const auto link = CurrentLink();
    if (!link) {
        KOR_THROW("No scanner is connected.");
    }
    link->Send(text);
}

void Engine::SendToScanner(const void* bytes, std::size_t count) {
    const auto link = CurrentLink();
    if (!link) {
        KOR_THROW("No scanner is connected.");
    }
    {
        const CountedWait wait(_ioThreadWaitsForLink);
        WaitUntilSent([&] { return link->ConnectionBufferSize(); });
    }
    link->Send(bytes, count);
}

bool Engine::ConsumesScannerTask(std::int64_t index) const {
    return index >= firstRequestIndex || ConsumesStreamedScan(index);
}

bool Engine::AwaitsScannerRequest(std::int64_t index) {
    std::lock_guard<std::mutex> lock(_pendingMutex);
    const auto entry = _pendingRequests.find(index);
    return entry != _pendingRequests.end() && !entry->second.done;
}

void Engine::OnMessage(WebSocket::ConnectionHandle connection, WebSocket::MessagePointer message) {
    if (TakeLinkTask(connection, message)) {
        return;
    }
    if (!_connected) {
        _relayedUpload.reset();
        TaskServer::OnMessage(connection, message);
    } else if (message->get_opcode() == websocketpp::frame::opcode::text) {
        OnFrontendText(connection, message);
    } else if (_relayedUpload && WebSocket::SameConnection(_relayedUpload->connection, connection)) {
        const auto& bytes = message->get_payload();
        OnForwardedActivity(_relayedUpload->taskIndex);
        if (CountDownFrame(_relayedUpload->remaining, bytes.size())) {
            _relayedUpload.reset();
        }
        try {
            RelayInOrder([this, message] {
                const auto& payload = message->get_payload();
                SendToScanner(payload.data(), payload.size());
            });
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot relay buffer bytes to the scanner: " << ErrorText(error);
        }
    } else {
        TaskServer::OnMessage(connection, message);
    }
}

void Engine::OnFrontendText(Connection& connection, WebSocket::MessagePointer& message) {
    const auto& text = message->get_payload();
    nlohmann::json frame;
    try {
        frame = WebSocket::Protocol::ParseFrame(text);
    } catch (const std::exception&) {
        // Unreadable here and on the scanner alike: the task server answers it when it can.
        TaskServer::OnMessage(connection, message);
        return;
    }
    if (!frame.is_object()) {
        TaskServer::OnMessage(connection, message);
        return;
    }
    if (const auto task = frame.find("Task"); task != frame.end()) {
        const auto type = task->at("Type").get<std::string>();
        if (TaskTable::Relayed(type, _passthrough)) {
            RelayTask(connection, *task, text);
        } else {
            TaskServer::OnMessage(connection, message);
        }
    } else if (const auto header = frame.find("Buffer"); header != frame.end()) {
        const auto index = FrameTaskIndex(header->at("Task"));
        bool forwarded = false;
        {
            // Another interface's relayed task under the same index takes no upload of this one's.
            std::lock_guard<std::mutex> lock(_forwardedMutex);
            const auto entry = _forwardedTasks.find(index);
            forwarded =
                entry != _forwardedTasks.end() && WebSocket::SameConnection(entry->second.connection, connection);
        }
        if (!forwarded) {
            TaskServer::OnMessage(connection, message);
            return;
        }
        if (_relayedUpload) {
            // The scanner drops an unfinished upload when the next header comes, and so does the relay.
            LOG(WARNING) << "A relayed buffer was not finished before the next buffer header.";
        }
        _relayedUpload = RelayedUpload{connection, header->contains("Size") ? FrameSize(header->at("Size")) : 0, index};
        OnForwardedActivity(index);
        try {
            RelayInOrder([this, message] { SendToScanner(message->get_payload()); });
        } catch (const std::exception& error) {
            _relayedUpload.reset();
            LOG(WARNING) << "Cannot relay a buffer header to the scanner: " << ErrorText(error);
        }
    } else if (frame.contains("CancelTasks") || frame.contains("CancelAllTasks")) {
        // Both sides cancel; another interface's relayed tasks are not this interface's to end.
        try {
            if (frame.contains("CancelTasks")) {
                if (auto cancellation = CancellationForScanner(connection, frame.at("CancelTasks"), text)) {
                    RelayInOrder([this, cancellation = std::move(*cancellation)] { SendToScanner(cancellation); });
                }
            } else {
                RelayInOrder([this, connection]() mutable { RelayCancelAll(connection); });
            }
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot relay a cancellation to the scanner: " << ErrorText(error);
        }
        TaskServer::OnMessage(connection, message);
    } else {
        TaskServer::OnMessage(connection, message);
    }
}

void Engine::RelayTask(Connection& connection, const nlohmann::json& task, const std::string& text) {
    const auto index = FrameTaskIndex(task);
    const auto type = task.at("Type").get<std::string>();
    if (index >= firstRequestIndex) {
        // Replies under such an index would be taken for the answer to one of the engine's own
        // requests.
        AnswerFailed(connection, task,
                     "Task index " + std::to_string(index) + " is reserved for the engine's requests to the scanner; "
                     "number tasks below " + std::to_string(firstRequestIndex) + ".");
        return;
    }
    bool inUse = false;
    {
        std::lock_guard<std::mutex> lock(_forwardedMutex);
        // The scanner tells tasks apart by their index alone: under the streamed scan's, or another
        // interface's relayed task's, this task would be answered, or ended, in that one's place.
        inUse = ConsumesStreamedScan(index) || HeldByAnother(index, connection);
        if (!inUse) {
            // A task sent again under a given-up index: what comes from now on is its own.
            _givenUpTasks.erase(index);
            _forwardedTasks.emplace(index,
                                    ForwardedTask{type, connection,
                                                  std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(Scaled(relaySilenceMilliseconds))});
        }
    }
    if (inUse) {
        AnswerFailed(connection, task, IndexInUse(index));
        return;
    }
    _forwardedCondition.notify_all();
    // The scanner processes on its own during a calibration. It is switched first, and the
    // calibration waits for its answer in the relay line, not on the thread that reads every
    // user interface's frames.
    const bool calibration = !_passthrough && TaskTable::RouteOf(type) == TaskTable::Route::Calibration;
    RelayInOrder(
        [this, connection, task, text, type, index, calibration]() mutable {
            // The scanner may process on its own from now on: it took the switch, or may take it
            // yet, as it did not answer.
            bool switched = false;
            try {
                if (calibration) {
                    try {
                        ScannerRequest(SornTask::Name(SornTask::SetProcessingDevices),
                                       nlohmann::json::array({true, false}), Scaled(scannerRequestMilliseconds));
                    } catch (const ScannerUnanswered&) {
                        switched = true;
                        throw;
                    }
                    switched = true;
                }
                VLOG(1) << "Relaying to the scanner: " << MaskedFrameText(nlohmann::json{{"Task", task}}, text);
                SendToScanner(text);
            } catch (const std::exception& error) {
                bool answered = true;
                {
                    std::lock_guard<std::mutex> lock(_forwardedMutex);
                    answered = _forwardedTasks.erase(index) == 0;
                }
                // Unless a lost link or the relay watch has answered it meanwhile.
                if (!answered) {
                    // In the relay line already: the switch back goes before any later calibration's.
                    // A lost link has no scanner to switch; the next link sets the scanner up anew.
                    if (switched && _connected) {
                        SwitchBack(type, false);
                    }
                    AnswerFailed(connection, task, "Cannot relay " + type + " to the scanner: " + ErrorText(error));
                }
            }
        },
        calibration);
}

void Engine::RelayCancelAll(Connection& connection) {
    auto cancel = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> lock(_forwardedMutex);
        for (const auto& entry : _forwardedTasks) {
            if (WebSocket::SameConnection(entry.second.connection, connection)) {
                cancel.push_back({{"Index", entry.first}, {"Type", entry.second.name}});
            }
        }
    }
    if (!cancel.empty()) {
        SendToScanner(nlohmann::json{{"CancelTasks", cancel}}.dump());
    }
}

void Engine::AnswerFailed(Connection& connection, nlohmann::json task, const std::string& error) {
    LOG(WARNING) << error;
    try {
        task["State"] = WebSocket::TaskState::Failed;
        task["Error"] = error;
        const nlohmann::json frame{{"Task", task}};
        VLOG(1) << "Answering a frontend connection: " << MaskedFrameText(frame);
        SendUnlogged(connection, WebSocket::Protocol::TaskFrame(task));
    } catch (const std::exception& failure) {
        LOG(WARNING) << "Cannot answer a frontend connection: " << ErrorText(failure);
    }
}

bool Engine::OnForwardedTask(const nlohmann::json& task) {
    if (!task.is_object()) {
        return true;
    }
    const auto state = FrameState(task);
    const bool final = state == "Completed" || state == "Failed" || state == "Cancelled";
    const auto index = FrameTaskIndex(task);
    std::string name;
    {
        std::lock_guard<std::mutex> lock(_forwardedMutex);
        // Its user interface was told that it failed; a later word would contradict that.
        if (const auto givenUp = _givenUpTasks.find(index); givenUp != _givenUpTasks.end()) {
            if (final) {
                LOG(WARNING) << "Dropping the late " << state << " report of relayed task " << index
                             << ", given up before.";
                _givenUpTasks.erase(givenUp);
            } else {
                LOG(WARNING) << "Dropping a report of relayed task " << index
                             << ", given up before: " << FrameExcerpt(task, task.dump());
            }
            return false;
        }
        if (final) {
            const auto entry = _forwardedTasks.find(index);
            if (entry == _forwardedTasks.end()) {
                return true;
            }
            name = entry->second.name;
            _forwardedTasks.erase(entry);
        }
    }
    if (!final) {
        OnForwardedActivity(index);
    } else if (!_passthrough && TaskTable::RouteOf(name) == TaskTable::Route::Calibration) {
        StartRestore(name, state == "Completed");
    }
    return true;
}

void Engine::SendUnlogged(const Connection& connection, const std::string& text) {
    const auto lock = LockSend();
    Send(connection, text, WebSocket::Opcode::Text);
}

void Engine::ForwardTextToFrontend(const std::string& text) {
    for (const auto& connection : Connections()) {
        try {
            SendUnlogged(connection, text);
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot forward to a frontend connection: " << ErrorText(error);
        }
    }
}

void Engine::ForwardBinaryToFrontend(std::string&& bytes) {
    // The last receiver takes the frame itself, the others a copy each: with one user interface
    // the engine holds a relayed frame only once. The waits cover a frame until it is written,
    // not only queued; and the link reads the next frame from the scanner only once this one is
    // written, so the engine never holds two.
    std::lock_guard<std::mutex> relayLock(_relayMutex);
    const auto connections = Connections();
    auto remaining = connections.size();
    for (const auto& connection : connections) {
        auto& previous = _relayedFrames[connection];
        try {
            WaitUntilSent([&] {
                return _ioThreadWaitsForLink > 0 ? 0 : ConnectionBufferSize(connection) + (previous.expired() ? 0 : 1);
            });
            const auto lock = LockSend();
            previous = Send(connection, --remaining == 0 ? std::move(bytes) : std::string(bytes),
                            WebSocket::Opcode::Binary);
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot forward to a frontend connection: " << ErrorText(error);
        }
    }
    WaitUntilSent([&] {
        if (_ioThreadWaitsForLink > 0) {
            return std::ptrdiff_t{0};
        }
        return std::count_if(_relayedFrames.begin(), _relayedFrames.end(),
                             [](const auto& entry) { return !entry.second.expired(); });
    });
    for (auto entry = _relayedFrames.begin(); entry != _relayedFrames.end();) {
        entry = entry->second.expired() ? _relayedFrames.erase(entry) : std::next(entry);
    }
}

} // namespace Kor::Sorn
