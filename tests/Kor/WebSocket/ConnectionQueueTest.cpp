#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "Kor/WebSocket/Server.h"
#include "Support/LogCapture.h"
#include "Support/RawWebSocket.h"
#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::LogCapture;
using Kor::Testing::RawWebSocket;
using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

// Answers of 80 MB for a client that reads none of them: the server closes that connection once
// its queue would pass the bound, which cancels the task it left running, and another client is
// served as before.
TEST(ConnectionQueue, APeerThatNeverReadsIsDroppedAndOthersAreServed) {
    TestTaskServer server({}, [](TestTaskServer& configured) { configured.connectionQueueLimit = 40000000; });
    WebSocketTestClient other(server.LocalPort());
    {
        // A small receive buffer, so that the server's frames pile up in the server.
        RawWebSocket silent(server.LocalPort(), 4096);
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

// Small frames weigh more than their bytes in the server: a flood of messages below the bound in
// bytes, even with none of them taken by the kernel's socket buffers, still drops a peer that
// reads none of them, with one warning naming it, while the peer that reads is served on.
TEST(ConnectionQueue, AFloodOfSmallFramesCountsWhatEachFrameHolds) {
    constexpr std::size_t bound = 16000000;
    constexpr int messages = 430000;
    const std::string message = R"({"Message":{"n":12345678}})";
    TestTaskServer server({{"Flood",
                            [&](std::weak_ptr<void>& connection, Kor::WebSocket::Task&) {
                                for (int sent = 0; sent < messages; ++sent) {
                                    server.SendMessage(connection, json{{"n", 12345678}});
                                }
                            }}},
                          [&](TestTaskServer& configured) { configured.connectionQueueLimit = bound; });
    ASSERT_LT(messages * (message.size() + 2), bound * 4 / 5);
    WebSocketTestClient other(server.LocalPort());
    LogCapture log;
    {
        RawWebSocket silent(server.LocalPort(), 4096);
        ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 2; }));
        silent.SendText(R"({"Task":{"Index":1,"Type":"Flood"}})");
        EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 1; }))
            << "The connection that never reads is still open.";
    }
    EXPECT_EQ(log.Containing(google::GLOG_WARNING, "Dropping connection ").size(), 1u);
    other.SendText(R"({"Task":{"Index":1,"Input":"still here","Type":"Echo"}})");
    EXPECT_EQ(json::parse(other.NextText()).at("Task").at("State"), "Started");
    EXPECT_EQ(json::parse(other.NextText()).at("Task").at("Output"), "still here");
}

// The bound holds what waits behind the frame being written, which may be as large as the
// largest frame the connection was sent: a frame that takes the queue past the bound by no more
// than that is queued (a reader as fast as such frames come has one being written while the next
// waits), and only a third, with two waiting, drops a peer that reads none of them.
TEST(ConnectionQueue, TheBoundLeavesRoomForALargeFrameBeingWritten) {
    constexpr std::size_t bound = 40000000;
    const std::string large(30000000, 'x');
    std::atomic<int> sent{0};
    std::atomic<bool> dropped{false};
    TestTaskServer server({{"Large",
                            [&](std::weak_ptr<void>& connection, Kor::WebSocket::Task&) {
                                try {
                                    for (int frame = 0; frame < 3; ++frame) {
                                        server.SendMessage(connection, json{{"x", large}});
                                        ++sent;
                                    }
                                } catch (const Kor::WebSocket::DroppedConnection&) {
                                    dropped = true;
                                }
                            }}},
                          [&](TestTaskServer& configured) { configured.connectionQueueLimit = bound; });
    RawWebSocket silent(server.LocalPort(), 4096);
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 1; }));
    silent.SendText(R"({"Task":{"Index":1,"Type":"Large"}})");
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return dropped.load(); })) << sent << " frames were sent.";
    EXPECT_EQ(sent, 2);
    EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.ConnectionCount() == 0; }));
}

// A download many times the bound reaches a peer that reads it, whole: the download waits for its
// reader below the bound, and what the peer has read no longer counts.
TEST(ConnectionQueue, ADownloadBeyondTheBoundReachesItsReader) {
    constexpr std::size_t bound = 40000000;
    constexpr std::size_t size = 200000000;
    TestTaskServer server({}, [&](TestTaskServer& configured) { configured.connectionQueueLimit = bound; });
    WebSocketTestClient reader(server.LocalPort());
    reader.SendText(R"({"Task":{"Index":1,"Input":)" + std::to_string(size) + R"(,"Type":"Download"}})");
    EXPECT_EQ(json::parse(reader.NextText()).at("Task").at("State"), "Started");
    EXPECT_EQ(json::parse(reader.NextText()).at("Buffer").at("Size"), size);
    std::size_t received = 0;
    while (received < size) {
        const auto frame = reader.Next();
        ASSERT_FALSE(frame.text) << frame.payload;
        received += frame.payload.size();
    }
    EXPECT_EQ(received, size);
    EXPECT_EQ(json::parse(reader.NextText()).at("Task").at("State"), "Completed");
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

} // namespace
