/*
 * Runs the WebSocket client against real servers on loopback: a TestTaskServer where a working
 * connection is enough, and a TestPeer where the test must see frames, pings and close codes from
 * the other end. Covered are refused addresses, failed connections, the size limit, keepalive,
 * closing and reconnecting. ThrownMessage yields "no exception" when nothing is thrown, so the
 * absence of an error is compared as text too. State that changes on another thread is polled with
 * Eventually.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Kor/WebSocket/Client.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"
#include "Support/TestTaskServer.h"
#include "Support/ThrownMessage.h"
#include "TestPeer.h"

namespace {

using Kor::Testing::TestPeer;
using Kor::Testing::TestTaskServer;
using Kor::Testing::ThrownMessage;
using Kor::WebSocket::Client;

// A port on loopback where nothing listens.
int UnusedPort() {
    // The port stays 0 in the zeroed address, which makes bind pick a free one; getsockname then
    // tells which. It is known to be free only at the moment of closing, so use the result at
    // once.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    close(socket);
    return ntohs(address.sin_port);
}

TEST(Client, RefusesAddressesItCannotUse) {
    struct Case {
        const char* host;
        int port;
        const char* message;
    };
    // Ports must fit 1 to 65535. In "a/b@c" the slash and the at sign are URI delimiters, which
    // would change the meaning of an address built from it, so the host gets an error of its own.
    const Case cases[] = {
        {"127.0.0.1", 0, "WebSocket client cannot get connection: invalid uri"},
        {"127.0.0.1", 70000, "WebSocket client cannot get connection: invalid uri"},
        {"127.0.0.1", -1, "WebSocket client cannot get connection: invalid uri"},
        {"a/b@c", 80, "WebSocket client cannot get connection: The host \"a/b@c\" is not a host name or address."},
        {"", 80, "WebSocket client cannot get connection: The host \"\" is not a host name or address."},
    };
    for (const auto& [host, port, message] : cases) {
        Client client;
        EXPECT_EQ(ThrownMessage([&] { client.Connect(host, port); }), message) << host << ":" << port;
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST(Client, ReportsARefusedConnectionAndStaysUsable) {
    TestTaskServer server;
    Client client;
    const auto message = ThrownMessage([&] { client.Connect("127.0.0.1", UnusedPort()); });
    // Only the start and the word "failed" are checked, as the port in use differs from run to
    // run.
    EXPECT_EQ(message.rfind("WebSocket connection ", 0), 0u) << message;
    EXPECT_NE(message.find(" failed: "), std::string::npos) << message;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(ThrownMessage([&] { client.Send("x"); }), "Client cannot send data: Bad Connection");
    // The failure was thrown once; the same client connects afterwards.
    client.Connect("127.0.0.1", server.LocalPort());
    EXPECT_TRUE(client.IsConnected());
}

TEST(Client, DisconnectWithoutConnectionDoesNothing) {
    Client client;
    EXPECT_EQ(ThrownMessage([&] { client.Disconnect(1000, ""); }), "no exception");
    EXPECT_EQ(ThrownMessage([&] { client.Stop(); }), "no exception");
    EXPECT_EQ(ThrownMessage([&] { client.ThrowErrors(); }), "no exception");
}

// Without its I/O loop an open connection could never finish closing: Stop closes it first.
TEST(Client, StopClosesAnOpenConnection) {
    TestPeer peer;
    Client client;
    client.Connect("127.0.0.1", peer.Port());
    client.Stop();
    EXPECT_FALSE(client.IsConnected());
    // 1000 is the code for a normal closure: the peer gets a proper close frame, not just a
    // dropped socket.
    EXPECT_EQ(peer.WaitForClose().first, 1000);
}

TEST(Client, ConnectsToAnIpv6Literal) {
    TestTaskServer server;
    Client client;
    // The literal is passed bare. In a URI it has to stand in brackets, since its colons would
    // otherwise run into the one before the port.
    client.Connect("::1", server.LocalPort());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 1; }));
    client.Disconnect(1000, "");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 0; }));
}

TEST(Client, RefusesBinaryFramesAboveTheLimit) {
    TestPeer peer;
    Client client;
    client.Connect("127.0.0.1", peer.Port());
    // Exactly the maximum must still go through; the limit is inclusive.
    const std::string largest(Client::maximumSendSize, 'a');
    client.Send(largest.data(), largest.size());
    EXPECT_EQ(peer.NextFrame().size(), largest.size());
    const std::string tooLarge(Client::maximumSendSize + 1, 'a');
    EXPECT_EQ(ThrownMessage([&] { client.Send(tooLarge.data(), tooLarge.size()); }),
              "Client cannot send data of size 32000001 bytes. The maximum size is 32000000 bytes.");
    // Shows that the refused frame left nothing on the wire: the next frame the peer sees is this
    // one.
    client.Send("after");
    EXPECT_EQ(peer.NextFrame(), "after");
}

TEST(Client, KeepaliveClosesASilentConnection) {
    Kor::Testing::LogCapture log;
    // This peer leaves pings unanswered, so to the client the connection looks dead although the
    // socket is open.
    TestPeer peer(false);
    Client client;
    client.EnableKeepalive(100, 500);
    client.Connect("127.0.0.1", peer.Port());
    const auto [code, reason] = peer.WaitForClose();
    EXPECT_EQ(code, 1001);
    EXPECT_EQ(reason, "keepalive timeout");
    // At one ping per 100 ms about five fit into the time-out of 500 ms; asking for three leaves
    // room for a slow machine.
    EXPECT_GE(peer.Pings(), 3);
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Connection keepalive timed out ("));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, " ms without traffic).  Closing the connection."));
    // The peer can see the close frame before the client has finished closing, so the state is
    // polled.
    EXPECT_TRUE(TestTaskServer::Eventually([&] { return !client.IsConnected(); }));
}

TEST(Client, KeepaliveKeepsAnAnsweringConnection) {
    TestPeer peer(true);
    Client client;
    // Far more than an interval, so that late pongs on a loaded machine keep the connection too.
    client.EnableKeepalive(100, 3000);
    client.Connect("127.0.0.1", peer.Port());
    // A ping goes out at least an interval after the last pong: 35 of them span more than the
    // time-out.
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return peer.Pings() >= 35; }));
    EXPECT_TRUE(client.IsConnected());
    // With a wait of 0 this only looks whether a close has arrived; code 0 means none has.
    EXPECT_EQ(peer.WaitForClose(0).first, 0);
}

TEST(Client, KeepaliveWithoutIntervalNeverPings) {
    TestPeer peer(false);
    Client client;
    client.EnableKeepalive(0, 100);
    client.Connect("127.0.0.1", peer.Port());
    // Five times the time-out: if it still applied with the interval at 0, the connection would be
    // closed by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(peer.Pings(), 0);
}

// The connection may be gone again before Connect wakes up: it must return all the same,
// connected or with an error, and leave the client usable.
TEST(Client, ConnectEndsWhenThePeerClosesAtOnce) {
    TestPeer closing;
    closing.CloseOnOpen();
    Client client;
    // Which side wins the race varies, so it is run twenty times on the same client and either
    // outcome is accepted.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto message = ThrownMessage([&] { client.Connect("127.0.0.1", closing.Port()); });
        EXPECT_TRUE(message == "no exception" || message.find("was closed while it was being opened.") != std::string::npos)
            << message;
    }
    TestPeer peer;
    client.Connect("127.0.0.1", peer.Port());
    EXPECT_TRUE(client.IsConnected());
}

TEST(Client, ConnectsAgainAfterThePeerClosed) {
    TestPeer peer;
    Client client;
    // The time-out is long so that the keepalive does not end the connection itself; the close
    // under test must come from the peer.
    client.EnableKeepalive(100, Kor::Testing::patientMilliseconds);
    client.Connect("127.0.0.1", peer.Port());
    // Connect may return before the peer has noted the connection, and a Close sent too early
    // would have nothing to close.
    peer.WaitForOpen(1);
    peer.Close();
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return !client.IsConnected(); }));
    client.Connect("127.0.0.1", peer.Port());
    // The peer counts openings over its whole life, so the second connection is number 2.
    peer.WaitForOpen(2);
    EXPECT_TRUE(client.IsConnected());
    client.Send("again");
    EXPECT_EQ(peer.NextFrame(), "again");
}

} // namespace
