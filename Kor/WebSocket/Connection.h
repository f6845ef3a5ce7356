#pragma once

#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace websocketpp::message_buffer {
namespace alloc {
template <typename message>
class con_msg_manager;
} // namespace alloc
template <template <class> class con_msg_manager>
class message;
} // namespace websocketpp::message_buffer

namespace Kor::WebSocket {

// Names one connection of an endpoint; compared and ordered by owner, so a handle keeps its
// place in a set after its connection is gone and never matches a newer connection.
using ConnectionHandle = std::weak_ptr<void>;
using ConnectionSet = std::set<ConnectionHandle, std::owner_less<ConnectionHandle>>;

// A received frame as the WebSocket library hands it over (opcode and payload); include
// <websocketpp/message_buffer/message.hpp> to read it.
using Message = websocketpp::message_buffer::message<websocketpp::message_buffer::alloc::con_msg_manager>;
using MessagePointer = std::shared_ptr<Message>;

// Frame kinds, with the WebSocket opcodes as values.
enum class Opcode { Text = 0x1, Binary = 0x2 };

// How log lines name a connection: its handle as a pointer, "0" once the connection is gone.
inline std::string ConnectionAddress(const ConnectionHandle& connection) {
    std::ostringstream text;
    text << connection.lock().get();
    return text.str();
}

// True when both handles name the same connection (by owner).
inline bool SameConnection(const ConnectionHandle& first, const ConnectionHandle& second) {
    return !first.owner_before(second) && !second.owner_before(first);
}

// Runs the body of an endpoint's event handler on its I/O thread. Whatever it throws is
// dropped: an exception leaving a handler would stop the I/O loop, so the event is lost instead
// and the loop goes on with the next one.
template <typename Body>
void DropExceptions(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// True when both sets hold the same connections (by owner) in the same order.
bool SameConnections(const ConnectionSet& first, const ConnectionSet& second);

} // namespace Kor::WebSocket
