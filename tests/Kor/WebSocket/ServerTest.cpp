/*
 * Runs the WebSocket server on loopback ports picked by the system and checks its waits, send
 * limits, error collection and shutdown from both ends. Most tests use a subclass that echoes
 * text, so an echo coming back shows that the connection and its handler still work. The fixture
 * adds one connected client together with the server's handle for it, which lets a test send from
 * the server side. Waits are given the set of connections seen before and fill in the present one,
 * so a caller carries that set from one wait to the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/WebSocket/Server.h"
#include "Support/Eventually.h"
#include "Support/Patience.h"
#include "Support/TestTaskServer.h"
#include "Support/ThrownMessage.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WebSocketTestClient;
using Kor::WebSocket::ConnectionSet;
using Kor::WebSocket::Opcode;
using Kor::WebSocket::Server;

// Echoes every text frame back; "boom" and "odd" make the handler throw instead.
class EchoServer : public Server {
protected:
    void OnMessage(Kor::WebSocket::ConnectionHandle connection, Kor::WebSocket::MessagePointer message) override {
        const auto& text = message->get_payload();
        if (text == "boom") {
            throw std::runtime_error("boom");
        }
        // An int is not derived from std::exception, so a server that caught only standard
        // exceptions would let this one through.
        if (text == "odd") {
            throw 42;
        }
        Send(connection, text);
    }
};

// Sends a plain HTTP request that asks for no upgrade to WebSocket, then reads until the server
// ends the connection, so on success it returns only after the server has given up on it. A failed
// ASSERT leaves this function, not the test that called it.
void GarbageHandshake(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // The terminating zero of the array is left out; it is not part of the request.
    ASSERT_GT(::write(socket, request, sizeof request - 1), 0);
    char reply[512];
    while (::read(socket, reply, sizeof reply) > 0) {
    }
    ::close(socket);
}

TEST(Server, WaitsNeedARunningServer) {
    EchoServer server;
    ConnectionSet added, current;
    EXPECT_EQ(ThrownMessage([&] { server.WaitForConnectionUpdate(current, {}, 10); }),
              "Cannot wait for connection updates.  The server is not running.");
    EXPECT_EQ(ThrownMessage([&] { server.WaitForNewConnections(added, current, {}, 10); }),
              "Cannot wait for connections.  The server is not running.");
    EXPECT_EQ(ThrownMessage([&] { server.WaitForDisconnections(added, current, {}, 10); }),
              "Cannot wait for disconnections.  The server is not running.");
    EXPECT_FALSE(server.IsRunning());
    // Unlike the waits, these two calls must not throw on a server that was never run.
    server.Disconnect(1000, "");
    server.Stop(1000, "");
}

TEST(Server, ConnectionSetAndWaits) {
    EchoServer server;
    server.Run(0);
    ASSERT_TRUE(server.IsRunning());
    ASSERT_NE(server.LocalPort(), 0);
    ConnectionSet current, changed;

    const auto start = std::chrono::steady_clock::now();
    // With no client the set stays as empty as the one passed in, so the wait uses up its whole
    // time and returns false.
    EXPECT_FALSE(server.WaitForConnectionUpdate(current, {}, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(current.empty());

    auto client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    ASSERT_TRUE(server.WaitForNewConnections(changed, current, {}, Kor::Testing::patientMilliseconds));
    EXPECT_EQ(changed.size(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    // The handle is a weak pointer: holding it does not keep the connection alive, which is why
    // the test can later watch it expire.
    const auto connection = *current.begin();
    EXPECT_TRUE(std::regex_match(server.ConnectionName(connection), std::regex(R"(\[::ffff:127\.0\.0\.1\]:\d+)")))
        << server.ConnectionName(connection);
    EXPECT_EQ(server.ConnectionBufferSize(connection), 0u);

    // The wait overwrites current, so the set to compare against has to be a copy taken before the
    // client goes.
    const auto previous = current;
    client.reset();
    ASSERT_TRUE(server.WaitForDisconnections(changed, current, previous, Kor::Testing::patientMilliseconds));
    EXPECT_EQ(changed.size(), 1u);
    EXPECT_TRUE(current.empty());
    // The set drops the connection before its close handler ends; the library lets go of the
    // connection only after that.
    ASSERT_TRUE(Kor::Testing::Eventually([&] { return connection.expired(); }));
    EXPECT_THROW(server.ConnectionName(connection), std::exception);  // the library's bad connection
    EXPECT_THROW(server.Close(connection, 1000, ""), std::exception);
}

// Starts the server and gives back the port the system chose, so that both fit into the
// initialiser of a fixture member.
int Started(Server& server) {
    server.Run(0);
    return server.LocalPort();
}

// Throws where a test would use ASSERT, because that macro cannot be used in a function that
// returns a value. Taking the first element relies on the wait having returned true, as the set
// would otherwise be empty.
Kor::WebSocket::ConnectionHandle OnlyConnection(Server& server) {
    ConnectionSet current;
    if (!server.WaitForConnectionUpdate(current, {}, Kor::Testing::patientMilliseconds)) {
        throw std::runtime_error("The test client did not connect.");
    }
    return *current.begin();
}

// An echo server with one test client connected.
class ServerWithClient : public testing::Test {
protected:
    // Members are initialised in the order they are declared, and each needs the one before: the
    // client's initialiser starts the server, and the handle waits for that client to connect.
    // Another order would use a member before it exists.
    EchoServer server;
    WebSocketTestClient client{Started(server)};
    const Kor::WebSocket::ConnectionHandle connection = OnlyConnection(server);
};

TEST_F(ServerWithClient, SendRefusesFramesAboveTheLimit) {
    // The limit is inclusive: 32000000 bytes go out, and one byte more is refused.
    const std::string limit(Server::maximumSendSize, 'b');
    server.Send(connection, limit.data(), limit.size());
    EXPECT_EQ(client.Next().payload.size(), limit.size());
    const std::string over(Server::maximumSendSize + 1, 't');
    EXPECT_EQ(ThrownMessage([&] { server.Send(connection, over.data(), over.size()); }),
              "Server cannot send data of size 32000001 bytes. The maximum size is 32000000 bytes.");
    // Text is refused alike: the peer would close the whole connection for it.
    EXPECT_EQ(ThrownMessage([&] { server.Send(connection, over, Opcode::Text); }),
              "Server cannot send data of size 32000001 bytes. The maximum size is 32000000 bytes.");
    // The refused payloads must not leave any part of a frame on the wire, so the client has
    // nothing to read.
    EXPECT_TRUE(client.Silent(100));
}

// A payload handed over by value is framed by the server itself; the frame's length field has
// three encodings (7-bit, 16-bit, 64-bit) whose limits are the interesting sizes.
TEST_F(ServerWithClient, MovedPayloadsArriveByteExact) {
    struct Case {
        const char* name;
        std::size_t size;
        Opcode opcode;
    };
    const Case cases[] = {
        {"empty binary frame", 0, Opcode::Binary},
        {"largest 7-bit length", 125, Opcode::Binary},
        {"smallest 16-bit length", 126, Opcode::Binary},
        {"largest 16-bit length", 65535, Opcode::Binary},
        {"smallest 64-bit length", 65536, Opcode::Binary},
        {"largest frame", Server::maximumSendSize, Opcode::Binary},
        {"text frame", 300, Opcode::Text},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::string payload(item.size, '\0');
        for (std::size_t index = 0; index < payload.size(); ++index) {
            // The letters run a, h, o, v, c and repeat only after 26 bytes, since 7 and 26 share
            // no factor. A lost or shifted byte therefore shows up in the comparison, and the text
            // case remains valid UTF-8.
            payload[index] = static_cast<char>('a' + index * 7 % 26);
        }
        // The temporary copy is what the server takes over; payload itself stays intact for the
        // comparison below.
        const auto sent = server.Send(connection, std::string(payload), item.opcode);
        const auto frame = client.Next();
        EXPECT_EQ(frame.text, item.opcode == Opcode::Text);
        // Compared as a plain condition, so a mismatch does not print two payloads of up to
        // 32000000 bytes.
        EXPECT_TRUE(frame.payload == payload);
        // A relay waits for the handle before its next frame: it must not outlive the write.
        EXPECT_TRUE(Kor::Testing::Eventually([&] { return sent.expired(); }));
    }
    EXPECT_EQ(ThrownMessage([&] { server.Send(connection, std::string(Server::maximumSendSize + 1, 'm'), Opcode::Binary); }),
              "Server cannot send data of size 32000001 bytes. The maximum size is 32000000 bytes.");
    // Text is still checked before it goes out.
    EXPECT_EQ(ThrownMessage([&] { server.Send(connection, std::string("\xff"), Opcode::Text); }).rfind("Server cannot send data: ", 0),
              0U);
    EXPECT_TRUE(client.Silent(100));
}

TEST(Server, HandlerExceptionsLeaveTheConnectionOpen) {
    EchoServer server;
    server.Run(0);
    WebSocketTestClient client(server.LocalPort());
    client.SendText("boom");
    client.SendText("odd");
    client.SendText("after");
    // The frames are handled in the order they were sent, so getting this echo first means both
    // throwing calls were over, had sent nothing back and had left the connection open.
    EXPECT_EQ(client.NextText(), "after");
}

TEST(Server, ThrowErrorsJoinsTheFailuresAndStops) {
    EchoServer server;
    server.Run(0);
    GarbageHandshake(server.LocalPort());
    GarbageHandshake(server.LocalPort());
    // A client can see its connection end before the server has noted the failure, so the count is
    // waited for instead of read once.
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.Errors().size() == 2; }));
    try {
        server.ThrowErrors();
        FAIL() << "no error thrown";
    } catch (const Kor::Exception& exception) {
        // The name is any run without spaces and the reason ends at its first full stop. The
        // joined failures follow each other without a space, so the second label comes right after
        // that stop.
        const std::string failure = R"(Websocket connection \S+ failed: [^.]+\.)";
        EXPECT_TRUE(std::regex_match(exception.Message(), std::regex(R"(\[Error 1\] )" + failure + R"(\[Error 2\] )" + failure)))
            << exception.Message();
    }
    // Throwing also stops the server and empties the list, so the second ThrowErrors call below
    // has nothing to report and returns normally.
    EXPECT_FALSE(server.IsRunning());
    EXPECT_TRUE(server.Errors().empty());
    server.ThrowErrors();
}

TEST(Server, SecondRunOfOneServerFailsToListen) {
    EchoServer server;
    server.Run(0);
    EXPECT_THROW(server.Run(0), std::exception);
    // The failed second call also ends the first run: the server is no longer listening
    // afterwards.
    EXPECT_FALSE(server.IsRunning());
    // Cut to the 16 bits of a port number, 70000 would become 4464, so the range has to be checked
    // before any such conversion.
    EXPECT_EQ(ThrownMessage([&] { EchoServer().Run(70000); }),
              "Server cannot listen on port 70000.  A port is a number from 0 to 65535.");
}

TEST(Server, DestructionClosesOpenConnections) {
    auto server = std::make_unique<EchoServer>();
    server->Run(0, "127.0.0.1");
    WebSocketTestClient client(server->LocalPort());
    // The client may be through its handshake before the server counts it; destroying the server
    // earlier could find no connection to close.
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server->ConnectionCount() == 1; }));
    // Nothing calls Stop or Disconnect first, so the destructor alone has to send the close frame.
    // Code 1000 is WebSocket's normal closure.
    server.reset();
    EXPECT_EQ(client.WaitForClose(), 1000);
}

} // namespace
