/*
 * Builds the reduced task and the callback through which a running operation reports its steps,
 * each report also being a cancellation check.
 */
#include "Kor/Sorn/Operations/ProgressTask.h"

namespace Kor::Sorn {

WebSocket::Task ProgressTask(const WebSocket::Task& task) {
    return WebSocket::Task(task.Index(), task.Type());
}

CountingProgress ProgressRelay(WebSocket::TaskServer& server, const std::weak_ptr<void>& connection,
                               WebSocket::Task& progressTask, const std::string& name) {
    // The server is held by reference, so it too must outlive the relay; the weak pointer copy
    // does not keep the connection alive.
    return [&server, connection, &progressTask, name](const std::string& text, std::int32_t current,
                                                      std::int32_t total) {
        server.CheckForCancel();
        server.SendProgress(connection, progressTask, name, WebSocket::Progress{current, total, text});
    };
}

} // namespace Kor::Sorn
