#pragma once

#include <cstdint>
#include <vector>

#include "Kor/WebSocket/Connection.h"

namespace Kor::WebSocket {

// A binary payload cut into frames once, for payloads that go out again and again unchanged:
// every send of it, to any connection, queues the same immutable frames instead of copying the
// bytes. It holds its frames in the wire form of a server to a peer of today's framing.
class SharedPayload {
public:
    // One empty frame, as an empty buffer travels.
    SharedPayload();
    // A copy of the bytes in frames of at most Protocol::maximumFrameSize bytes.
    SharedPayload(const void* bytes, std::uint64_t size);

    std::uint64_t Size() const { return _size; }
    // Never empty; the frames in order, each with its payload and its prepared frame header.
    const std::vector<MessagePointer>& Frames() const { return _frames; }

private:
    std::vector<MessagePointer> _frames;
    std::uint64_t _size = 0;
};

// Gives the message, which holds its payload, the header of an unmasked final frame of that kind
// of a server to a peer of today's framing (versions 7, 8 and 13, no extensions), so that it
// goes onto the wire as it is.
void PrepareFrame(Message& message, Opcode opcode);

} // namespace Kor::WebSocket
