#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/WebSocket/FrameTask.h"
#include "Kor/WebSocket/Protocol.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::WebSocket {

// Whatever this throws, the endpoint drops without a reply: a bad frame never closes the
// connection and never reaches the client.
void TaskServer::OnMessage(ConnectionHandle connection, MessagePointer message) {
    if (message->get_opcode() != websocketpp::frame::opcode::text) {
        AddBufferPayload(connection, message->get_raw_payload());
        return;
    }
    nlohmann::json document;
    try {
        document = Protocol::ReceiveFrame(connection, message->get_payload());
    } catch (const Kor::Exception& error) {
        RefuseTask(connection, message->get_payload(), error.Message());
        throw;
    } catch (const std::exception& error) {
        RefuseTask(connection, message->get_payload(), error.what());
        throw;
    }
    if (document.is_null()) {
        return;
    }
    if (const auto task = document.find("Task"); task != document.end()) {
        Task queued(std::move(*task));
        if (const auto index = IndexOf(queued)) {
            ClaimUploads(connection, *index);
        }
        PushTask(connection, queued);
    } else if (const auto header = document.find("Buffer"); header != document.end()) {
        AddBufferMessage(connection, *header);
    } else if (const auto cancel = document.find("CancelTasks"); cancel != document.end()) {
        CancelTasks(connection, Protocol::CancelList(*cancel));
    } else if (document.contains("CancelAllTasks")) {
        CancelAllTasks(connection);
    }
}

// A task frame that cannot be read whole would otherwise leave its sender waiting for an answer
// that never comes: when its "Index" can be read, the task fails at once with the reason.
void TaskServer::RefuseTask(const std::weak_ptr<void>& connection, const std::string& text, const std::string& error) {
    Task task(Protocol::FrameTaskIdentity(text));
    if (task.is_null()) {
        return;
    }
    LOG(WARNING) << ConnectionAddress(connection) << " task " << task.dump() << " refused: " << EscapedControls(error);
    task["State"] = TaskState::Failed;
    task["Error"] = error;
    try {
        SendTask(connection, task);
    } catch (const std::exception& exception) {
        LOG(ERROR) << "ReportFailed exception: " << EscapedControls(exception.what());
    }
    if (const auto index = IndexOf(task)) {
        EndUploads(connection, *index);
    }
}

} // namespace Kor::WebSocket
