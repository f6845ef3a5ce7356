#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;

std::string Header(std::int64_t task, int index, std::uint64_t size) {
    return R"({"Buffer":{"Index":)" + std::to_string(index) + R"(,"Size":)" + std::to_string(size) +
           R"(,"Task":{"Index":)" + std::to_string(task) + "}}}";
}

// The next final task report, skipping "Started" ones and buffers sent back.
json FinalReport(WebSocketTestClient& client) {
    for (;;) {
        const auto frame = client.Next();
        const auto document = frame.text ? json::parse(frame.payload) : json();
        if (document.contains("Task") && document.at("Task").at("State") != "Started") {
            return document.at("Task");
        }
    }
}

// Uploads that a task never takes, complete or with bytes still on their way when it ends, are
// let go at its end: none stays stored for a task that will not come back, and a task sent again
// under the same index takes its own upload, not a stale one.
TEST(TaskServerEndedUploads, UploadsOfEndedTasksAreLetGo) {
    struct Row {
        const char* name;
        std::vector<std::string> before; // sent before the task; text frames start with '{'
        std::string task;                // the frame of task 1
        std::vector<std::string> during; // sent after the task, before its end
        std::string state;               // of its final report
        std::vector<std::string> after;  // sent once its end is seen
    };
    const std::vector<Row> rows{
        {"completed without taking them", {Header(1, 1, 2), "de", Header(1, 0, 3), "abc"},
         R"({"Task":{"Index":1,"Type":"Echo"}})", {}, "Completed", {}},
        {"completed taking one of them", {Header(1, 1, 2), "de", Header(1, 0, 3), "abc"},
         R"({"Task":{"Index":1,"Type":"EchoBuffer"}})", {}, "Completed", {}},
        {"failed", {Header(1, 0, 3), "abc"}, R"({"Task":{"Index":1,"Type":"Fail"}})", {}, "Failed", {}},
        {"of a type nobody handles", {Header(1, 0, 3), "abc"}, R"({"Task":{"Index":1,"Type":"Nope"}})", {}, "Failed",
         {}},
        {"refused as unreadable", {Header(1, 0, 3), "abc"}, R"({"Task":{"Index":1,"Input":1e400,"Type":"Echo"}})", {},
         "Failed", {}},
        {"cancelled in the middle of its upload", {},
         R"({"Task":{"Index":1,"Input":{"timeout":600000},"Type":"EchoBuffer"}})",
         {Header(1, 0, 6), "ab", R"({"CancelTasks":[{"Index":1}]})"}, "Cancelled", {"cd", "ef"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestTaskServer server;
        WebSocketTestClient client(server.LocalPort());
        const auto send = [&](const std::vector<std::string>& frames) {
            for (const auto& frame : frames) {
                frame.rfind("{", 0) == 0 ? client.SendText(frame) : client.SendBinary(frame);
            }
        };
        send(row.before);
        client.SendText(row.task);
        send(row.during);
        EXPECT_EQ(FinalReport(client).at("State"), row.state);
        send(row.after);

        // Frames of one connection are read in order: once this upload is taken, the ones
        // before it have been dealt with.
        client.SendText(R"({"Task":{"Index":1,"Input":{"timeout":600000},"Type":"EchoBuffer"}})");
        client.SendText(Header(1, 0, 1));
        client.SendBinary("z");
        EXPECT_EQ(json::parse(client.NextText()).at("Task").at("State"), "Started");
        EXPECT_EQ(json::parse(client.NextText()).at("Buffer").at("Size"), 1);
        EXPECT_EQ(client.Next().payload, "z");
        EXPECT_EQ(FinalReport(client).at("State"), "Completed");
        EXPECT_EQ(server.BufferCount(), 0u);
        EXPECT_EQ(server.PendingUploadCount(), 0u);
    }
}

} // namespace
