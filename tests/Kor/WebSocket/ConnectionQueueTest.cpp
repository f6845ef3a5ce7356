#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

// A WebSocket client on a plain socket that sends frames and never reads what comes back,
// with a small receive buffer so that the server's frames pile up in the server.
class NonReadingClient {
public:
    explicit NonReadingClient(int port) : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
        const int small = 4096;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("The test client cannot connect.");
        }
        Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // The handshake's answer is the only thing it reads.
        std::string answer;
        char c = 0;
        while (answer.find("\r\n\r\n") == std::string::npos && read(m_socket, &c, 1) == 1) {
            answer += c;
        }
        if (answer.rfind("HTTP/1.1 101", 0) != 0) {
            throw std::runtime_error("The server refused the WebSocket handshake: " + answer);
        }
    }
    ~NonReadingClient() { close(m_socket); }
    NonReadingClient(const NonReadingClient&) = delete;
    NonReadingClient& operator=(const NonReadingClient&) = delete;

    // A masked text frame; the mask of zeros leaves the payload as it is.
    void SendText(const std::string& text) {
        std::string frame{'\x81'};
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += '\xFE';
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        frame += std::string(4, '\0');
        Write(frame + text);
    }

private:
    void Write(const std::string& bytes) {
        if (write(m_socket, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("The test client cannot write.");
        }
    }
    int m_socket;
};

// Answers of 80 MB for a client that reads none of them: the server closes that connection once
// its queue would pass the bound, which cancels the task it left running, and another client is
// served as before.
TEST(ConnectionQueue, APeerThatNeverReadsIsDroppedAndOthersAreServed) {
    TestTaskServer server({}, [](TestTaskServer& configured) { configured.connectionQueueLimit = 40000000; });
    WebSocketTestClient other(server.LocalPort());
    {
        NonReadingClient silent(server.LocalPort());
        ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 2; }));
        for (int index = 1; index <= 8; ++index) {
            silent.SendText(R"({"Task":{"Index":)" + std::to_string(index) + R"(,"Input":10000000,"Type":"Repeat"}})");
        }
        // Runs until it is cancelled; without the bound it would hold the handler lane.
        silent.SendText(R"({"Task":{"Index":9,"Type":"Wait"}})");
        EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 1; }))
            << "The connection that never reads is still open.";

        other.SendText(R"({"Task":{"Index":1,"Input":"still here","Type":"Echo"}})");
        EXPECT_EQ(json::parse(other.NextText()).at("Task").at("State"), "Started");
        EXPECT_EQ(json::parse(other.NextText()).at("Task").at("Output"), "still here");
    }
    EXPECT_EQ(server.TaskCount(), 0u);
}

} // namespace
