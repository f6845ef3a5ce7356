/*
 * Tests whether a TCP port can be bound by binding a short-lived IPv4 socket to it on all
 * addresses; the socket never listens and is closed on return.
 */
#include "PortProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Sorn {
namespace {

// Closes the socket when the probe ends, whichever way.
class Socket {
public:
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program that another thread executes
    // meanwhile.
    Socket() : m_descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

    bool IsOpen() const { return m_descriptor.IsOpen(); }

    bool Bind(std::uint16_t port) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        return bind(m_descriptor.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

private:
    UniqueDescriptor m_descriptor;
};

} // namespace

int ProbePort(int port) {
    // Port 0 already leaves the choice to the system, so there is nothing to probe.
    if (port == 0) {
        return 0;
    }
    const Socket probe;
    if (!probe.IsOpen()) {
        return port;
    }
    return probe.Bind(static_cast<std::uint16_t>(port)) ? port : 0;
}

} // namespace Kor::Sorn
