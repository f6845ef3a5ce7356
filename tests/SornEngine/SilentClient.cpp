/*
 * Performs a WebSocket handshake by hand over a plain blocking TCP socket. The constructor does
 * all the work in a fixed order: shrink the receive buffer, connect, send the upgrade request,
 * read the answer up to its blank line. From then on the object only holds the descriptor until
 * the destructor closes it.
 */
#include "SilentClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Kor::Testing {

namespace {

// Small enough that a few frames fill it, and the server's own queue has to hold the rest.
constexpr int receiveBufferBytes = 4096;

// Reads errno, so call it before anything else can overwrite the failed call's value.
std::runtime_error Failure(const std::string& what) {
    return std::runtime_error("The silent client cannot " + what + ": " + std::strerror(errno));
}

} // namespace

SilentClient::SilentClient(int port) {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket < 0) {
        throw Failure("open a socket");
    }
    // The destructor does not run when a constructor throws, so the handler below must close the
    // socket.
    try {
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The buffer size is set before this because TCP settles its window scaling while
        // connecting.
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw Failure("connect");
        }
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        if (::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            throw Failure("send its handshake");
        }
        // The answer to the handshake, byte by byte so that nothing after it is read.
        std::string answer;
        // Without the length check, size() - 4 would wrap around and compare would throw.
        while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
            char byte = 0;
            if (::recv(m_socket, &byte, 1, 0) != 1) {
                throw Failure("read the answer to its handshake");
            }
            answer += byte;
        }
        if (answer.rfind("HTTP/1.1 101", 0) != 0) {
            throw std::runtime_error("The engine refused the silent client's handshake: " + answer);
        }
    } catch (...) {
        ::close(m_socket);
        throw;
    }
}

SilentClient::~SilentClient() {
    ::close(m_socket);
}

} // namespace Kor::Testing
