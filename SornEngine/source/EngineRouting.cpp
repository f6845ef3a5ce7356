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
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Server/TaskTable.h"
#include "Kor/Sorn/SornTask.h"
#include "Kor/WebSocket/Connection.h"
#include "RelayTable.h"
#include "ScannerFrames.h"
#include "ScannerLink.h"

namespace Kor::Sorn {

namespace {

// The upload bytes of a user interface wait before each frame until the link's queue has drained,
// so that the engine holds the upload only once; a link that takes nothing for this long is given
// the frame anyway.
constexpr auto maximumDrainWait = std::chrono::seconds(10);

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
    WaitUntilSent([&] { return link->ConnectionBufferSize(); });
    link->Send(bytes, count);
}

bool Engine::SendOnLink(const std::shared_ptr<ScannerLink>& link, const std::string& text) {
    if (!link) {
        KOR_THROW("No scanner is connected.");
    }
    if (CurrentLink() != link) {
        return false;
    }
    link->Send(text);
    return true;
}

bool Engine::SendOnLink(const std::shared_ptr<ScannerLink>& link, const void* bytes, std::size_t count) {
    if (!link) {
        KOR_THROW("No scanner is connected.");
    }
    // Checked again after the wait, which a link change may end.
    if (CurrentLink() != link) {
        return false;
    }
    WaitUntilSent([&] { return link->ConnectionBufferSize(); });
    if (CurrentLink() != link) {
        return false;
    }
    link->Send(bytes, count);
    return true;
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
        TaskServer::OnMessage(connection, message);
    } else if (message->get_opcode() == websocketpp::frame::opcode::text) {
        OnFrontendText(connection, message);
    } else {
        std::unique_lock<std::mutex> slot(_uploadMutex);
        switch (_relays.UploadFrame(connection, message->get_payload().size())) {
        case RelayTable::Upload::Local:
            slot.unlock();
            TaskServer::OnMessage(connection, message);
            return;
        case RelayTable::Upload::Relay:
            break;
        default:
            // The bytes of an upload that was refused, or whose task was answered: nobody takes them.
            return;
        }
        try {
            RelayInOrder([this, message](const std::shared_ptr<ScannerLink>& link) {
                const auto& payload = message->get_payload();
                SendOnLink(link, payload.data(), payload.size());
            });
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot relay buffer bytes to the scanner: " << EscapedControls(ErrorText(error));
        }
    }
}

void Engine::OnClose(WebSocket::ConnectionHandle connection) {
    ProcessingServer::OnClose(connection);
    // Nobody waits for them any more: the scanner stops, and takes its processing back after a
    // calibration, at once rather than after the relay watch's wait.
    const auto left = _relays.Leave(connection);
    if (_connected) {
        CancelOnScanner(left);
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
        // A task that names no type is the task server's to answer, as it is without a scanner.
        const auto type = task->find("Type");
        if (type != task->end() && type->is_string() && TaskTable::Relayed(type->get<std::string>(), _passthrough)) {
            RelayTask(connection, *task, text);
        } else {
            TaskServer::OnMessage(connection, message);
        }
    } else if (const auto header = frame.find("Buffer"); header != frame.end()) {
        const auto index = FrameTaskIndex(header->at("Task"));
        const auto size = header->contains("Size") ? FrameSize(header->at("Size")) : 0;
        const auto buffer =
            header->contains("Index") ? JsonChecks::ReadInteger<int>(header->at("Index"), "buffer index") : 0;
        std::unique_lock<std::mutex> slot(_uploadMutex);
        switch (_relays.BeginUpload(connection, index, size, buffer)) {
        case RelayTable::Upload::Local:
            slot.unlock();
            // Another interface's relayed task under the same index takes no upload of this one's.
            TaskServer::OnMessage(connection, message);
            return;
        case RelayTable::Upload::Discard:
            slot.unlock();
            LOG(WARNING) << "Dropping an upload for relayed task " << index << ", which was answered before.";
            return;
        case RelayTable::Upload::Refuse:
            slot.unlock();
            RefuseUpload(connection, index);
            return;
        case RelayTable::Upload::Relay:
            // The watch holds the upload to the minimum rate of uploads.
            WakeRelayWatch();
            break;
        }
        try {
            RelayInOrder([this, message](const std::shared_ptr<ScannerLink>& link) {
                SendOnLink(link, message->get_payload());
            });
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot relay a buffer header to the scanner: " << EscapedControls(ErrorText(error));
        }
    } else if (frame.contains("CancelTasks") || frame.contains("CancelAllTasks")) {
        // Both sides cancel; another interface's relayed tasks are not this interface's to end.
        CancelOwnRelays(connection, frame.contains("CancelTasks") ? &frame.at("CancelTasks") : nullptr);
        TaskServer::OnMessage(connection, message);
    } else {
        TaskServer::OnMessage(connection, message);
    }
}

void Engine::RefuseUpload(Connection& connection, std::int64_t index) {
    const auto task = _relays.GiveUp(index, connection, RelayTable::Kind::Relayed);
    if (!task) {
        return;
    }
    // The scanner has the task and would wait for its upload.
    CancelOnScanner({*task});
    AnswerFailed(connection, {{"Index", index}, {"Type", task->type}},
                 "Cannot relay the upload of " + task->type +
                     " to the scanner while another user interface's upload is on its way; send the task again "
                     "once that upload has passed.");
}

void Engine::RelayTask(Connection& connection, const nlohmann::json& sent, const std::string& sentText) {
    const auto type = sent.at("Type").get<std::string>();
    std::int64_t index = 0;
    try {
        index = InterfaceTaskIndex(sent);
    } catch (const std::exception& error) {
        // The scanner could tell its reports from no other task's.
        AnswerFailed(connection, sent, "Cannot relay " + type + " to the scanner: " + ErrorText(error));
        return;
    }
    if (index >= firstRequestIndex) {
        AnswerFailed(connection, sent, ReservedIndex(index, firstRequestIndex));
        return;
    }
    // The scanner gets the index as the engine reads it, and so does its sender in every answer.
    auto task = sent;
    auto text = sentText;
    if (!sent.at("Index").is_number_integer()) {
        task["Index"] = index;
        text = WebSocket::Protocol::TaskFrame(task);
    }
    // The scanner processes on its own during a calibration. It is switched first, and the
    // calibration waits for its answer in the relay line, not on the thread that reads every
    // user interface's frames.
    const bool calibration = !_passthrough && TaskTable::RouteOf(type) == TaskTable::Route::Calibration;
    switch (_relays.Take(connection, index, type, RelayTable::Kind::Relayed, calibration)) {
    case RelayTable::Claim::InUse:
        // The scanner tells tasks apart by their index alone: under the index of another task it
        // runs, or owes the end of, this task would be answered, or ended, in that one's place.
        AnswerFailed(connection, task, IndexInUse(index));
        return;
    case RelayTable::Claim::Closed:
        AnswerFailed(connection, task, "The engine is shutting down.");
        return;
    case RelayTable::Claim::Taken:
        break;
    }
    if (calibration) {
        _scannerMayProcess = true;
    }
    RelayInOrder(
        [this, connection, task, text, type, index, calibration](const std::shared_ptr<ScannerLink>& link) mutable {
            // Its sender left, or the link went, while it waited in line: the scanner never hears of it.
            if (!_relays.Queued(index, connection)) {
                _relays.Release(index, connection);
                return;
            }
            // The scanner may process on its own from now on: it took the switch, or may take it
            // yet, as it did not answer.
            bool switched = false;
            bool dispatched = false;
            try {
                // A switch back of another calibration that goes while this switch waits for its
                // answer reaches the scanner after it: the scanner is switched again.
                for (bool overtaken = true; overtaken;) {
                    const auto switchBacks = _switchBacks.load();
                    if (calibration) {
                        std::int64_t request = 0;
                        {
                            // Unless the link is wound down, or the sender left, meanwhile: a
                            // switch sent after the wind-down's switch back would leave the
                            // scanner processing on its own.
                            std::lock_guard<std::mutex> frames(_taskFramesMutex);
                            if (!_relays.Queued(index, connection)) {
                                _relays.Release(index, connection);
                                break;
                            }
                            nlohmann::json sent;
                            request = BeginScannerRequest(SornTask::Name(SornTask::SetProcessingDevices),
                                                          nlohmann::json::array({true, false}), {}, sent);
                        }
                        try {
                            WaitForScannerRequest(request, SornTask::Name(SornTask::SetProcessingDevices),
                                                  Scaled(scannerRequestMilliseconds));
                        } catch (const ScannerUnanswered&) {
                            switched = true;
                            throw;
                        }
                        switched = true;
                    }
                    // A cancellation that finds the task on the scanner follows its frame there.
                    std::lock_guard<std::mutex> frames(_taskFramesMutex);
                    overtaken = calibration && _switchBacks != switchBacks;
                    if (!overtaken && _relays.Dispatch(index, connection)) {
                        VLOG(1) << "Relaying to the scanner: "
                                << MaskedFrameText(nlohmann::json{{"Task", task}}, text);
                        // The relay table went with an old link: a dispatched task's link is current.
                        SendOnLink(link, text);
                        dispatched = true;
                    }
                }
                if (!dispatched) {
                    // Answered while the switch was on its way.
                    if (switched && _connected) {
                        SwitchBack(type, false);
                    }
                    return;
                }
                WakeRelayWatch();
            } catch (const std::exception& error) {
                // In the relay line already: the switch back goes before any later calibration's.
                // A lost link has no scanner to switch; the next link sets the scanner up anew.
                if (switched && _connected) {
                    SwitchBack(type, false);
                }
                // Unless a lost link has answered it meanwhile.
                if (_relays.Release(index, connection)) {
                    AnswerFailed(connection, task, "Cannot relay " + type + " to the scanner: " + ErrorText(error));
                }
            }
        },
        calibration);
}

void Engine::AnswerFailed(const Connection& connection, nlohmann::json task, const std::string& error) {
    // Texts name types and hosts as the frames wrote them.
    LOG(WARNING) << EscapedControls(error);
    task["State"] = WebSocket::TaskState::Failed;
    task["Error"] = error;
    Answer(connection, task);
}

void Engine::Answer(const Connection& connection, const nlohmann::json& task) {
    try {
        const nlohmann::json frame{{"Task", task}};
        VLOG(1) << "Answering a frontend connection: " << MaskedFrameText(frame);
        SendUnlogged(connection, WebSocket::Protocol::TaskFrame(task));
    } catch (const std::exception& failure) {
        LOG(WARNING) << "Cannot answer a frontend connection: " << EscapedControls(ErrorText(failure));
    }
}

void Engine::OnForwardedTask(const nlohmann::json& task, const std::string& text) {
    const auto index = FrameTaskIndex(task);
    const auto state = FrameState(task);
    const auto type = task.find("Type");
    const auto verdict = _relays.Report(
        index, type != task.end() && type->is_string() ? &type->get_ref<const std::string&>() : nullptr, state);
    switch (verdict.route) {
    case RelayTable::Route::Drop:
        // Its user interface has its answer; a later word would contradict it.
        LOG(WARNING) << EscapedControls(verdict.dropped) << ": " << FrameExcerpt(task, text);
        return;
    case RelayTable::Route::Stream:
        OnScannerTask(task, text);
        return;
    case RelayTable::Route::Relay:
        break;
    }
    if (verdict.ended && verdict.ended->calibration) {
        StartRestore(verdict.ended->type, state == "Completed");
    }
    // Every interface hears of relayed tasks, but one whose own local task holds the index would
    // take the report for that task's.
    ForwardTextToFrontend(text, [this, index, &verdict](const Connection& connection) {
        return KeptFromRelay(connection, index, verdict.sender);
    });
}

bool Engine::KeptFromRelay(const Connection& connection, std::int64_t index, const Connection& sender) const {
    return !WebSocket::SameConnection(connection, sender) && RunsLocally(connection, index);
}

Engine::BufferRoute Engine::RouteScannerBuffer(const nlohmann::json& header, const std::string& text) {
    const auto& owner = header.at("Task");
    const auto index = FrameTaskIndex(owner);
    if (index >= firstRequestIndex) {
        return BufferRoute::Consume;
    }
    const auto type = owner.find("Type");
    const auto verdict = _relays.Buffer(
        index, type != owner.end() && type->is_string() ? &type->get_ref<const std::string&>() : nullptr);
    switch (verdict.route) {
    case RelayTable::Route::Stream:
        if (ConsumesStreamedScan(index)) {
            return BufferRoute::Consume;
        }
        // The scan's handler let go of it the moment before.
        return BufferRoute::Drop;
    case RelayTable::Route::Relay: {
        std::lock_guard<std::mutex> lock(_forwardedBufferMutex);
        _forwardedBuffer = {index, verdict.sender, {}};
        return BufferRoute::Forward;
    }
    case RelayTable::Route::Drop:
        break;
    }
    LOG(WARNING) << EscapedControls(verdict.dropped) << ": " << FrameExcerpt(nlohmann::json{{"Buffer", header}}, text);
    return BufferRoute::Drop;
}

void Engine::SendUnlogged(const Connection& connection, const std::string& text, bool report) {
    const auto lock = LockSend(report);
    Send(connection, text, WebSocket::Opcode::Text);
}

template <typename SendOne>
void Engine::ForwardToFrontend(const WebSocket::ConnectionSet& connections, SendOne&& sendOne) {
    auto remaining = connections.size();
    for (const auto& connection : connections) {
        const bool last = --remaining == 0;
        try {
            sendOne(connection, last);
        } catch (const WebSocket::DroppedConnection&) {
            // Dropped for not reading, with a warning of its own; its close follows.
        } catch (const WebSocket::ClosedConnection&) {
            // It has left, or is leaving, since its frames were addressed: the receivers of a
            // buffer's frames were chosen at its header.
        } catch (const std::exception& error) {
            LOG(WARNING) << "Cannot forward to a frontend connection: " << EscapedControls(ErrorText(error));
        }
    }
}

void Engine::ForwardTextToFrontend(const std::string& text, const std::function<bool(const Connection&)>& skips) {
    ForwardToFrontend(Connections(), [&](const Connection& connection, bool) {
        if (!skips || !skips(connection)) {
            SendUnlogged(connection, text);
        }
    });
}

void Engine::ForwardBufferHeaderToFrontend(const std::string& text) {
    WebSocket::ConnectionSet receivers;
    {
        std::lock_guard<std::mutex> lock(_forwardedBufferMutex);
        for (const auto& connection : Connections()) {
            if (!KeptFromRelay(connection, _forwardedBuffer.index, _forwardedBuffer.sender)) {
                receivers.insert(connection);
            }
        }
        _forwardedBuffer.receivers = receivers;
    }
    ForwardToFrontend(receivers, [&](const Connection& connection, bool) { SendUnlogged(connection, text, false); });
}

void Engine::ForwardBinaryToFrontend(std::string&& bytes) {
    WebSocket::ConnectionSet receivers;
    {
        std::lock_guard<std::mutex> lock(_forwardedBufferMutex);
        const auto connections = Connections();
        std::set_intersection(_forwardedBuffer.receivers.begin(), _forwardedBuffer.receivers.end(),
                              connections.begin(), connections.end(), std::inserter(receivers, receivers.end()),
                              std::owner_less<WebSocket::ConnectionHandle>());
    }
    // The last receiver takes the frame itself, the others a copy each: with one user interface
    // the engine holds a relayed frame only once.
    ForwardToFrontend(receivers, [&](const Connection& connection, bool last) {
        const auto lock = LockSend();
        Send(connection, last ? std::move(bytes) : std::string(bytes), WebSocket::Opcode::Binary);
    });
}

} // namespace Kor::Sorn
