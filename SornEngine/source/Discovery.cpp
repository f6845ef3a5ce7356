/*
 * Finds scanners by sending two multicast DNS questions over one UDP socket and collecting replies
 * until a deadline. Each accepted datagram adds to the same Answers, since a scanner's name and
 * its address may arrive separately. Only after the listening ends are they combined into the
 * list. The socket is neither bound nor joined to the group, so the system picks its port at the
 * first send and just the datagrams sent to that port arrive.
 */
#include "Discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <glog/logging.h>

#include "DiscoveryPackets.h"

namespace Kor::Sorn {

namespace {

constexpr const char* multicastGroup = "224.0.0.251";
constexpr std::uint16_t multicastPort = 5353;
// recvfrom cuts a longer datagram to this size, and the rest of it is lost.
constexpr std::size_t receiveBufferSize = 4096;

// Owns the descriptor and closes it on every way out of DiscoverScanners. A failed socket() leaves
// -1, which IsOpen reports and the destructor skips.
class UdpSocket {
public:
    UdpSocket() : _descriptor(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSocket() {
        if (_descriptor >= 0) {
            close(_descriptor);
        }
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // something else.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool IsOpen() const { return _descriptor >= 0; }
    int Descriptor() const { return _descriptor; }

private:
    int _descriptor;
};

void SendQuery(const UdpSocket& socket, const std::vector<std::uint8_t>& query) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(multicastPort);
    inet_pton(AF_INET, multicastGroup, &group.sin_addr);
    // A lost query only means fewer answers.
    sendto(socket.Descriptor(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
           sizeof(group));
}

// Waits until the socket has a datagram or the deadline passes; false when listening should end.
bool WaitReadable(const UdpSocket& socket, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is worked out anew on each call, so a stream of unwanted datagrams cannot
    // prolong the listening.
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
        return false;
    }
    timeval wait{};
    // select wants whole seconds and the rest in microseconds: 2500000 becomes 2 and 500000.
    wait.tv_sec = static_cast<time_t>(remaining.count() / 1000000);
    wait.tv_usec = static_cast<suseconds_t>(remaining.count() % 1000000);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket.Descriptor(), &readable);
    // The first argument is the highest descriptor plus one. A timeout gives 0 and an error -1,
    // and both end the listening.
    return select(socket.Descriptor() + 1, &readable, nullptr, nullptr, &wait) > 0;
}

} // namespace

std::vector<Descriptors::ScannerList::Scanner> DiscoverScanners(int timeoutMilliseconds) {
    const UdpSocket socket;
    if (!socket.IsOpen()) {
        LOG(WARNING) << "Discovery: cannot create a UDP socket.";
        return {};
    }
    SendQuery(socket, Discovery::BuildQuery(Discovery::serviceType, Discovery::typePTR,
                                            Discovery::serviceQueryIdentifier));
    // Asks for the default host by name as well, so that it can be listed even if nothing answers
    // the service query.
    SendQuery(socket, Discovery::BuildQuery(Discovery::defaultHost, Discovery::typeA,
                                            Discovery::defaultHostQueryIdentifier));

    Discovery::Answers answers;
    // The time starts after both queries are sent. With a timeout of 0 or less the loop never runs
    // and the list is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    std::array<std::uint8_t, receiveBufferSize> buffer{};
    while (WaitReadable(socket, deadline)) {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = recvfrom(socket.Descriptor(), buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // Responders answer from the multicast DNS port; anything else on our port is not an
        // answer and may be forged by any local process.
        if (received <= 0 || sender.sin_family != AF_INET || ntohs(sender.sin_port) != multicastPort) {
            continue;
        }
        Discovery::ReadResponse(buffer.data(), static_cast<std::size_t>(received), answers);
    }

    // Scanners uses up the addresses as it assigns them, so answers is handed over and not read
    // again.
    auto scanners = Discovery::Scanners(std::move(answers));
    LOG(INFO) << "Discovery found " << scanners.size() << " scanner(s).";
    return scanners;
}

} // namespace Kor::Sorn
