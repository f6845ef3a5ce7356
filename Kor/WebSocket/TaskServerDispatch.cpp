#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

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
    auto document = Protocol::ReceiveFrame(connection, message->get_payload());
    if (document.is_null()) {
        return;
    }
    if (const auto task = document.find("Task"); task != document.end()) {
        Task queued(std::move(*task));
        PushTask(connection, queued);
    } else if (const auto header = document.find("Buffer"); header != document.end()) {
        AddBufferMessage(connection, *header);
    } else if (const auto cancel = document.find("CancelTasks"); cancel != document.end()) {
        CancelTasks(connection, Protocol::CancelList(*cancel));
    } else if (document.contains("CancelAllTasks")) {
        CancelAllTasks(connection);
    }
}

} // namespace Kor::WebSocket
