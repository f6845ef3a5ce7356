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
    Socket() : m_descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

    bool IsOpen() const { return m_descriptor.IsOpen(); }

    bool Bind(std::uint16_t port) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        return bind(m_descriptor.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    int BoundPort(int fallback) const {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (getsockname(m_descriptor.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return fallback;
        }
        return ntohs(address.sin_port);
    }

private:
    UniqueDescriptor m_descriptor;
};

} // namespace

int ProbePort(int port) {
    const Socket probe;
    if (!probe.IsOpen()) {
        return port;
    }
    if (!probe.Bind(static_cast<std::uint16_t>(port)) && !probe.Bind(0)) {
        return port;
    }
    return probe.BoundPort(port);
}

} // namespace Kor::Sorn
