/*
 * Builds binary WebSocket frames with ready-made headers, so that one buffer can be queued
 * repeatedly without being copied or framed again. Protocol::ForEachPayloadFrame decides where the
 * bytes are cut, Frame copies each piece into a message of its own, and PrepareFrame completes
 * that message.
 */
#include "Kor/WebSocket/SharedPayload.h"

#include <string>

#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/WebSocket/Protocol.h"

namespace Kor::WebSocket {

namespace {

MessagePointer Frame(const char* bytes, std::uint64_t size) {
    // No connection's message manager: the frames outlive the connections that send them.
    auto message = std::make_shared<Message>(nullptr, websocketpp::frame::opcode::binary, 0);
    // The default constructor passes null with size 0; the payload then stays empty and the
    // pointer is not used.
    if (size > 0) {
        message->get_raw_payload().assign(bytes, static_cast<std::size_t>(size));
    }
    PrepareFrame(*message, Opcode::Binary);
    return message;
}

} // namespace

SharedPayload::SharedPayload() : _frames{Frame(nullptr, 0)} {}

SharedPayload::SharedPayload(const void* bytes, std::uint64_t size) : _size(size) {
    const auto* payload = static_cast<const char*>(bytes);
    Protocol::ForEachPayloadFrame(
        size, [&](std::uint64_t offset, std::uint64_t frame) { _frames.push_back(Frame(payload + offset, frame)); });
}

void PrepareFrame(Message& message, Opcode opcode) {
    // The header encodes this length, so the payload must be complete beforehand and keep its size
    // afterwards.
    const auto size = message.get_payload().size();
    const auto kind = opcode == Opcode::Text ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary;
    message.set_header(websocketpp::frame::prepare_header(websocketpp::frame::basic_header(kind, size, true, false),
                                                          websocketpp::frame::extended_header(size)));
    message.set_prepared(true);
}

} // namespace Kor::WebSocket
