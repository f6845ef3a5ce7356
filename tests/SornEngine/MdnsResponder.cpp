/*
 * Answers multicast DNS queries on loopback from a background thread and records each one for the
 * test. Serve waits on the group socket and a stop pipe, asks the given callback for a reply to
 * the query's identifier, and sends its datagrams straight back to the asker. The mutex guards the
 * list of queries, which WaitForQueries copies out, and the destructor ends the thread through the
 * pipe.
 */
#include "MdnsResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace Kor::Testing {

namespace {

void Close(int& descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}

int GroupMember() {
    const int member = socket(AF_INET, SOCK_DGRAM, 0);
    if (member < 0) {
        return -1;
    }
    const int on = 1;
    // Lets other sockets that set the same option share port 5353 with this one.
    setsockopt(member, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5353);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(member, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        close(member);
        return -1;
    }
    return member;
}

void SendAll(int socket, const std::vector<MdnsDatagram>& datagrams, const sockaddr_in& to) {
    for (const auto& datagram : datagrams) {
        sendto(socket, datagram.Data().data(), datagram.Size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
}

} // namespace

MdnsResponder::MdnsResponder(Answer answer) : _answer(std::move(answer)) {
    _socket = GroupMember();
    // Never bound, so its datagrams leave from a port the system picks and not from 5353, which
    // sets them apart from the genuine ones.
    _forger = socket(AF_INET, SOCK_DGRAM, 0);
    if (_socket < 0 || _forger < 0 || pipe(_stop) != 0) {
        Close(_socket);
        return;
    }
    _thread = std::thread([this] { Serve(); });
}

MdnsResponder::~MdnsResponder() {
    if (_thread.joinable()) {
        const char stop = 0;
        // The thread polls without a timeout, so this byte is what wakes it. Joining without it
        // would wait forever.
        if (write(_stop[1], &stop, 1) == 1) {
            _thread.join();
        } else {
            _thread.detach();
        }
    }
    Close(_socket);
    Close(_forger);
    Close(_stop[0]);
    Close(_stop[1]);
}

std::vector<MdnsResponder::Query> MdnsResponder::WaitForQueries(std::size_t count, int timeoutMilliseconds) {
    std::unique_lock lock(_mutex);
    // Counts the queries since the start, as none are removed. When time runs out, the list
    // returned is shorter than asked for.
    _arrived.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return _queries.size() >= count; });
    return _queries;
}

void MdnsResponder::Serve() {
    std::array<std::uint8_t, 4096> buffer{};
    while (true) {
        std::array<pollfd, 2> waits{{{_socket, POLLIN, 0}, {_stop[0], POLLIN, 0}}};
        if (poll(waits.data(), waits.size(), -1) < 0 || waits[1].revents != 0) {
            return;
        }
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t received =
            recvfrom(_socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // A DNS header takes 12 bytes. Shorter datagrams and a failed read (-1) are passed over
        // unrecorded.
        if (received < 12) {
            continue;
        }
        const auto identifier = static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]);
        const Reply reply = _answer(identifier);
        // Forged datagrams go out first, so the asker has to get past them to reach the genuine
        // ones.
        SendAll(_forger, reply.forged, sender);
        SendAll(_socket, reply.genuine, sender);
        {
            const std::lock_guard lock(_mutex);
            // Recorded after the replies are sent, so a query that WaitForQueries returns has
            // already been dealt with.
            _queries.push_back({{buffer.begin(), buffer.begin() + received}, ntohs(sender.sin_port)});
        }
        _arrived.notify_all();
    }
}

} // namespace Kor::Testing
