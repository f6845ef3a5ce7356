#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Support/LogCapture.h"
#include "Support/Patience.h"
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

// Uploads that arrive once their task has ended are dropped at the connection's next task frame;
// an upload may come before its task, also under the index of an ended task, and a new task
// under an ended index takes the uploads sent after its frame. A step "=State" waits for the
// next final report and expects that state.
TEST(TaskServerEndedUploads, UploadsArrivingAfterTheirTaskEndedAreDropped) {
    const std::string echo = R"({"Task":{"Index":1,"Type":"Echo"}})";
    // A wrongly dropped upload fails the task after this wait instead of holding the test.
    const std::string echoBuffer = R"({"Task":{"Index":1,"Input":{"timeout":)" +
                                   std::to_string(Kor::Testing::patientMilliseconds) + R"(},"Type":"EchoBuffer"}})";
    struct Row {
        const char* name;
        std::vector<std::string> steps; // text frames start with '{'
    };
    const std::vector<Row> rows{
        {"before its task", {Header(1, 0, 3), "abc", echoBuffer, "=Completed"}},
        {"after its task completed", {echo, "=Completed", Header(1, 0, 3), "abc"}},
        {"after its task failed", {R"({"Task":{"Index":1,"Type":"Fail"}})", "=Failed", Header(1, 0, 3), "abc"}},
        {"after its task was refused",
         {R"({"Task":{"Index":1,"Input":1e400,"Type":"Echo"}})", "=Failed", Header(1, 0, 3), "abc"}},
        {"after its task was cancelled",
         {R"({"Task":{"Index":1,"Type":"Wait"}})", R"({"CancelTasks":[{"Index":1}]})", "=Cancelled", Header(1, 1, 0),
          "", Header(1, 0, 3), "ab", "c"}},
        {"before a new task under an ended index",
         {echo, "=Completed", Header(1, 0, 3), "abc", echoBuffer, "=Completed"}},
        {"after a new task under an ended index",
         {echo, "=Completed", echoBuffer, Header(1, 0, 2), "de", "=Completed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestTaskServer server;
        WebSocketTestClient client(server.LocalPort());
        for (const auto& step : row.steps) {
            if (step.rfind("=", 0) == 0) {
                EXPECT_EQ(FinalReport(client).at("State"), step.substr(1));
            } else {
                step.rfind("{", 0) == 0 ? client.SendText(step) : client.SendBinary(step);
            }
        }
        // Frames of one connection are read in order: once this task is answered, the frames
        // before it have been dealt with.
        client.SendText(R"({"Task":{"Index":2,"Type":"Echo"}})");
        EXPECT_EQ(FinalReport(client).at("State"), "Completed");
        EXPECT_EQ(server.BufferCount(), 0u);
        EXPECT_EQ(server.PendingUploadCount(), 0u);
    }
}

// A late upload that no task frame follows is dropped once it has been kept for the hold.
TEST(TaskServerEndedUploads, LateUploadsOfAnIdleConnectionAreDroppedAfterTheHold) {
    Kor::Testing::LogCapture log;
    TestTaskServer server({}, [](TestTaskServer& configured) {
        configured.lateUploadHold = std::chrono::milliseconds(200);
    });
    WebSocketTestClient client(server.LocalPort());
    client.SendText(R"({"Task":{"Index":1,"Type":"Echo"}})");
    EXPECT_EQ(FinalReport(client).at("State"), "Completed");
    client.SendText(Header(1, 0, 3));
    client.SendBinary("abc");
    EXPECT_TRUE(TestTaskServer::Eventually(
        [&] { return log.Contains(google::GLOG_WARNING, " buffer 0 of ended task 1 dropped."); }));
    EXPECT_EQ(server.BufferCount(), 0u);
}

} // namespace
