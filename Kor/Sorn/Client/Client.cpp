/*
 * Holds the common call pattern of the client: SendNewTask creates and sends a task, the wait
 * methods fetch its result, and the Send... helpers join the two. Waits given by callers pass
 * through Scaled, so one divisor shortens them all. RemoveFinishedTasks clears up after tasks that
 * were sent without a wait.
 */
#include "Kor/Sorn/Client/Client.h"

#include <algorithm>
#include <iostream>

#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

// Has external linkage despite being const, because the header included above declares it extern.
const Reserved::VideoTask videoTask;

Client::Client() = default;

Client::~Client() = default;

void Client::Connect(const std::string& host, int port) { WebSocket::Client::Connect(host, port); }

void Client::CreateWorkspace(const std::string& directory) { _workspace.Create(directory); }

void Client::RemoveFinishedTasks() {
    for (const auto& task : Tasks()) {
        // Taking the running calibration's task here would withhold its end from the methods that
        // follow it.
        if (!_calibrateCamerasTask.empty() && task.Index() == _calibrateCamerasTask.Index()) {
            continue;
        }
        // A zero time-out only asks whether the task has finished, so unfinished ones are passed
        // over without blocking.
        if (!WaitForTask(task, 0)) {
            continue;
        }
        const auto finished = GetFinishedTask(task, Scaled(5000));
        if (finished.State() != WebSocket::TaskState::Completed) {
            std::cerr << "Task did not complete : " << finished.dump() << std::endl;
        }
    }
}

WebSocket::Task Client::SendNewTask(SornTask::Type type, const std::optional<nlohmann::json>& input) {
    const auto& name = SornTask::Name(type);
    WebSocket::Task task(NextTaskIndex(), name);
    // Without an input the key is left out altogether, not sent as null.
    if (input) {
        task["Input"] = *input;
    }
    SendTask(task);
    return task;
}

WebSocket::Task Client::SendCompleted(SornTask::Type type, const std::optional<nlohmann::json>& input,
                                      int timeoutMilliseconds) {
    return WaitCompleted(SendNewTask(type, input), timeoutMilliseconds);
}

WebSocket::Task Client::SendFinished(SornTask::Type type, const std::optional<nlohmann::json>& input,
                                     int timeoutMilliseconds) {
    return WaitFinished(SendNewTask(type, input), timeoutMilliseconds);
}

WebSocket::Task Client::WaitCompleted(const WebSocket::Task& task, int timeoutMilliseconds) {
    return GetCompletedTask(task, Scaled(timeoutMilliseconds));
}

WebSocket::Task Client::WaitFinished(const WebSocket::Task& task, int timeoutMilliseconds) {
    return GetFinishedTask(task, Scaled(timeoutMilliseconds));
}

void Client::SendPayload(const WebSocket::Task& task, int index, const void* bytes, std::uint64_t size) {
    SendBuffer(WebSocket::Buffer::Message(task, index, size), bytes, size);
}

WebSocket::Task Client::SendCompletedUpload(SornTask::Type type, const std::optional<nlohmann::json>& input,
                                            const std::string& bytes, int timeoutMilliseconds) {
    const auto task = SendNewTask(type, input);
    // The payload must follow its task and precede the wait, since the task cannot be expected to
    // complete without its data.
    SendPayload(task, 0, bytes.data(), bytes.size());
    return WaitCompleted(task, timeoutMilliseconds);
}

// Zero and negative values pass unchanged, and a positive wait never shrinks to 0, which would
// turn it into a mere poll: with a divisor of 100, 5000 gives 50 and 30 gives 1. A divisor below 1
// counts as 1.
int Client::Scaled(int milliseconds) const {
    if (milliseconds <= 0) {
        return milliseconds;
    }
    return std::max(1, milliseconds / std::max(1, _timeDivisor));
}

} // namespace Kor::Sorn
