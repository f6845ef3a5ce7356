#pragma once

// A user interface that opens its WebSocket and then reads nothing, as a client that hangs or
// stops reading its socket: whatever the server sends it piles up in the socket's buffers, which
// are kept small. Closes its socket when it goes.

namespace Kor::Testing {

class SilentClient {
public:
    // Connects to the port on loopback and completes the handshake; throws when that fails.
    explicit SilentClient(int port);
    ~SilentClient();
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;

private:
    int m_socket = -1;
};

} // namespace Kor::Testing
