#pragma once

#include <string>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Testing {

// A WebSocket client on a plain socket to a server on loopback: it makes the opening handshake
// and then does only what its test asks, so that it can play peers that the library's clients
// never are: one that reads nothing, or one that never answers a close.
class RawWebSocket {
public:
    // Connects and makes the handshake; receiveBuffer, when not 0, sets the socket's receive
    // buffer in bytes, so that a server's frames soon pile up in the server. Throws
    // std::runtime_error when the server cannot be reached or refuses the handshake.
    explicit RawWebSocket(int port, int receiveBuffer = 0);

    // Sends a masked text frame of fewer than 65,536 bytes.
    void SendText(const std::string& text);
    // The bytes of such a frame.
    static std::string TextFrame(const std::string& text);
    // Takes what has arrived, without waiting; false once the server has ended the connection.
    bool Receive();
    // Whether the frames taken so far include a close frame.
    bool ReceivedClose() const;
    int Descriptor() const { return m_socket.Get(); }

private:
    void Write(const std::string& bytes);

    UniqueDescriptor m_socket;
    std::string m_received;
};

// The server's whole answer to an opening handshake that carries the header lines given (each
// ending in "\r\n") and is followed, in the same write, by the bytes after, as from a peer that
// sends its first frames before it has the answer. Read until the server ends the connection, or
// up to the end of the headers of an answer that opens the connection (a handshake expected to be
// refused that is let in); throws std::runtime_error when the server cannot be reached or keeps the
// connection beyond patientMilliseconds without answering.
std::string RefusedHandshakeAnswer(int port, const std::string& headerLines, const std::string& after = "");

} // namespace Kor::Testing
