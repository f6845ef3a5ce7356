#include <gtest/gtest.h>

#include <string>

#include "Support/RawWebSocket.h"
#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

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

} // namespace
