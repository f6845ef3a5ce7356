/*
 * Speaks just enough of the WebSocket protocol by hand to confront a server with an unusual
 * client. ConnectedSocket opens a blocking connection and HandshakeRequest builds the opening
 * request; the class and RefusedHandshakeAnswer both start from these two. Once a RawWebSocket is
 * constructed, the handshake's answer has been consumed, so the bytes that Receive gathers in
 * m_received begin at a frame border. ReceivedClose depends on that, as it finds each frame by the
 * length of the one before.
 */
#include "Support/RawWebSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Support/Patience.h"

namespace Kor::Testing {

namespace {

UniqueDescriptor ConnectedSocket(int port, int receiveBuffer) {
    UniqueDescriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.IsOpen()) {
        throw std::runtime_error(std::string("The test client has no socket: ") + std::strerror(errno) + ".");
    }
    // Set before connect, because TCP settles its window scaling while the connection opens.
    if (receiveBuffer > 0) {
        setsockopt(connection.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("The test client cannot connect.");
    }
    return connection;
}

std::string HandshakeRequest(const std::string& headerLines) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           headerLines + "\r\n";
}

// One write has to take everything: a short count is reported as a failure, not continued.
void WriteAll(int descriptor, const std::string& bytes) {
    if (write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("The test client cannot write.");
    }
}

} // namespace

RawWebSocket::RawWebSocket(int port, int receiveBuffer) : m_socket(ConnectedSocket(port, receiveBuffer)) {
    Write(HandshakeRequest(""));
    // Byte by byte: nothing after the handshake's answer is read here.
    std::string answer;
    char c = 0;
    // An end of the stream or a read error also ends the loop; the status line is then judged on
    // what has come so far.
    while (answer.find("\r\n\r\n") == std::string::npos && read(m_socket.Get(), &c, 1) == 1) {
        answer += c;
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
        throw std::runtime_error("The server refused the WebSocket handshake: " + answer);
    }
}

void RawWebSocket::SendText(const std::string& text) {
    Write(TextFrame(text));
}

// The first byte marks a final text frame, and 0x80 in the second says that a mask follows. Up to
// 125 bytes the length sits in the second byte: 5 bytes of text give 81 85. Beyond that 126 stands
// there (FE with the mask bit) and two bytes follow, high byte first: 300 gives 81 FE 01 2C.
std::string RawWebSocket::TextFrame(const std::string& text) {
    std::string frame{'\x81'};
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else {
        frame += '\xFE';
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xFF);
    }
    // The mask of zeros leaves the payload as it is.
    frame += std::string(4, '\0');
    return frame + text;
}

// Drains the socket until it would block, which is the one outcome that returns true. Bytes that
// came before the end of the connection are kept even when the result is false.
bool RawWebSocket::Receive() {
    char block[4096];
    for (;;) {
        const auto count = recv(m_socket.Get(), block, sizeof block, MSG_DONTWAIT);
        if (count > 0) {
            m_received.append(block, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
}

// Walks the frames from the first byte on every call and changes nothing, so a frame that is still
// incomplete is simply looked at again after the next Receive.
bool RawWebSocket::ReceivedClose() const {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(m_received[at]); };
    std::size_t at = 0;
    while (at + 2 <= m_received.size()) {
        const unsigned opcode = byte(at) & 0x0F;
        std::uint64_t length = byte(at + 1) & 0x7F;
        std::size_t header = 2;
        // The values 126 and 127 announce a length in the next two or eight bytes, high byte
        // first: 7E 01 2C means 300 bytes of payload after a header of 4.
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (at + header + extended > m_received.size()) {
            return false;
        }
        if (extended > 0) {
            length = 0;
            for (std::size_t part = 0; part < extended; ++part) {
                length = length << 8 | byte(at + header + part);
            }
            header += extended;
        }
        if ((byte(at + 1) & 0x80) != 0) {
            header += 4;
        }
        // Tested before the payload's length, so a close frame counts even if its payload has not
        // arrived.
        if (opcode == 0x8) {
            return true;
        }
        // Compared before it is added, so that a huge 64-bit length cannot wrap the position
        // around.
        if (length > m_received.size() - at) {
            return false;
        }
        at += header + length;
    }
    return false;
}

void RawWebSocket::Write(const std::string& bytes) {
    WriteAll(m_socket.Get(), bytes);
}

std::string RefusedHandshakeAnswer(int port, const std::string& headerLines, const std::string& after) {
    const auto connection = ConnectedSocket(port, 0);
    WriteAll(connection.Get(), HandshakeRequest(headerLines) + after);
    // One deadline for the whole answer: a server that sends a little at a time does not extend
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patientMilliseconds);
    std::string answer;
    for (;;) {
        pollfd readable{connection.Get(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("The server kept the connection after its answer: " + answer);
        }
        // After a timeout or an interrupted wait the recv below finds nothing and returns at once,
        // and the next round works out the time left anew.
        if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("The test client cannot wait for the answer: ") +
                                     std::strerror(errno));
        }
        char block[4096];
        const auto count = recv(connection.Get(), block, sizeof block, MSG_DONTWAIT);
        // A server that closes with some of the client's bytes unread causes a reset instead of an
        // orderly end; both finish the answer.
        if (count == 0 || (count < 0 && errno == ECONNRESET)) {
            return answer;
        }
        if (count > 0) {
            answer.append(block, static_cast<std::size_t>(count));
        }
        // Let in after all: the server keeps the connection, and the test fails at once.
        if (answer.rfind("HTTP/1.1 101", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos) {
            return answer;
        }
    }
}

} // namespace Kor::Testing
