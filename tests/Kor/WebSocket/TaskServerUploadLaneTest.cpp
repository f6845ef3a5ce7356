#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Support/Patience.h"
#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;
using Kor::WebSocket::Task;
using nlohmann::json;

std::string Header(std::int64_t task, int index, std::uint64_t size) {
    return R"({"Buffer":{"Index":)" + std::to_string(index) + R"(,"Size":)" + std::to_string(size) +
           R"(,"Task":{"Index":)" + std::to_string(task) + "}}}";
}

std::string TaskFrame(std::int64_t index, const std::string& type) {
    return R"({"Task":{"Index":)" + std::to_string(index) + R"(,"Type":")" + type + R"("}})";
}

json Reported(WebSocketTestClient& client) {
    return json::parse(client.NextText()).at("Task");
}

// Takes buffers 0 and 1 of its task, so that the second is awaited after the first was taken.
TestTaskServer::TaskFunctions TwoBufferHandler(TestTaskServer*& server) {
    return {{"TwoBuffers", [&server](std::weak_ptr<void>& connection, Task& task) {
                 const auto first = server->GetBuffer(connection, task, 0, Kor::Testing::patientMilliseconds);
                 const auto second = server->GetBuffer(connection, task, 1, Kor::Testing::patientMilliseconds);
                 task.SetOutput(first.data + second.data);
             }}};
}

// Awaits uploads 0 and 1 of its task before it takes them; Output is their bytes and the
// number of runs that got past the wait.
TestTaskServer::TaskFunctions AwaitingHandler(TestTaskServer*& server, int& runs) {
    return {{"AwaitBoth", [&server, &runs](std::weak_ptr<void>& connection, Task& task) {
                 const int timeout = task.InputOr(json::object()).value("timeout", Kor::Testing::patientMilliseconds);
                 server->AwaitUploads(connection, task, {0, 1}, timeout);
                 ++runs;
                 std::string bytes;
                 for (const int index : {0, 1}) {
                     try {
                         bytes += server->GetBuffer(connection, task, index, 0).data;
                     } catch (const Kor::Exception& error) {
                         bytes += "[" + error.Message() + "]";
                     }
                 }
                 task.SetOutput(json{{"bytes", bytes}, {"runs", runs}});
             }}};
}

// A client that sends its upload a byte at a time keeps only its own tasks waiting: another
// client's task is answered meanwhile, the slow task is started once and completes when its
// bytes are all there, and the slow client's later task runs after it, in the order it was sent.
TEST(TaskServerUploadLane, IncompleteUploadsWaitOutsideTheHandlerLane) {
    TestTaskServer server;
    WebSocketTestClient slow(server.LocalPort());
    WebSocketTestClient other(server.LocalPort());

    slow.SendText(TaskFrame(1, "EchoBuffer"));
    EXPECT_EQ(Reported(slow).at("State"), "Started");
    slow.SendText(Header(1, 0, 3));
    slow.SendBinary("a");
    slow.SendText(TaskFrame(2, "Echo"));

    other.SendText(TaskFrame(7, "Echo"));
    EXPECT_EQ(Reported(other).at("State"), "Started");
    EXPECT_EQ(Reported(other).at("State"), "Completed");

    slow.SendBinary("b");
    slow.SendBinary("c");
    EXPECT_EQ(json::parse(slow.NextText()).at("Buffer").at("Size"), 3);
    EXPECT_EQ(slow.Next().payload, "abc");
    const auto done = Reported(slow);
    EXPECT_EQ(done.at("Index"), 1);
    EXPECT_EQ(done.at("State"), "Completed");
    EXPECT_EQ(Reported(slow).at("Index"), 2) << "The task sent after the upload's task ran before it.";
}

// An upload that stays below the minimum average rate once the grace period is over fails its
// task with a message, whether the task waits outside the lane for its first buffer or inside
// it for a later one; another client is answered meanwhile.
TEST(TaskServerUploadLane, UploadsBelowTheMinimumRateFail) {
    struct Row {
        const char* name;
        std::string type;
        std::vector<std::string> frames; // text frames start with '{'
    };
    const std::vector<Row> rows{
        {"first buffer", "EchoBuffer", {Header(1, 0, 1000000), "a"}},
        {"second buffer", "TwoBuffers", {Header(1, 0, 1), "a", Header(1, 1, 1000000), "b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestTaskServer* self = nullptr;
        TestTaskServer server(TwoBufferHandler(self), [](TestTaskServer& configured) {
            configured.uploadGrace = std::chrono::milliseconds(500);
            configured.minimumUploadRate = 1000;
        });
        self = &server;
        WebSocketTestClient slow(server.LocalPort());
        WebSocketTestClient other(server.LocalPort());
        slow.SendText(TaskFrame(1, row.type));
        for (const auto& frame : row.frames) {
            frame.rfind("{", 0) == 0 ? slow.SendText(frame) : slow.SendBinary(frame);
        }
        EXPECT_EQ(Reported(slow).at("State"), "Started");
        const auto failed = Reported(slow);
        EXPECT_EQ(failed.at("State"), "Failed");
        EXPECT_EQ(failed.value("Error", "").rfind("Data transfer too slow for task buffer ", 0), 0u) << failed.dump();

        other.SendText(TaskFrame(2, "Echo"));
        EXPECT_EQ(Reported(other).at("State"), "Started");
        EXPECT_EQ(Reported(other).at("State"), "Completed");
    }
}

// A task waiting for its upload can be cancelled, alone or with all of its connection's tasks,
// and one whose upload never comes fails with the time-out text without holding the lane.
TEST(TaskServerUploadLane, WaitingTasksAreCancelledOrTimedOut) {
    struct Row {
        const char* name;
        std::string request; // empty: none, the time-out ends the task
        int timeout;         // of the handler's wait, in milliseconds
        std::string state;
    };
    const Row rows[] = {
        {"cancelled", R"({"CancelTasks":[{"Index":1}]})", 600000, "Cancelled"},
        {"all cancelled", R"({"CancelAllTasks":null})", 600000, "Cancelled"},
        {"timed out", "", 300, "Failed"},
    };
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        client.SendText(R"({"Task":{"Index":1,"Input":{"timeout":)" + std::to_string(row.timeout) +
                        R"(},"Type":"EchoBuffer"}})");
        EXPECT_EQ(Reported(client).at("State"), "Started");
        client.SendText(Header(1, 0, 10));
        client.SendBinary("a");
        if (!row.request.empty()) {
            client.SendText(row.request);
        }
        const auto ended = Reported(client);
        EXPECT_EQ(ended.at("State"), row.state) << ended.dump();
        EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.TaskCount() == 0; }));
        client.SendText(TaskFrame(2, "Echo"));
        EXPECT_EQ(Reported(client).at("State"), "Started");
        EXPECT_EQ(Reported(client).at("State"), "Completed");
    }
}

// A task that awaits several uploads waits outside the lane for each of them, the later ones
// included: another client is answered while any of them trickles in or has not begun, the task
// is started once and gets past the wait once, with every upload there. One that never comes
// ends the wait with its time-out, which the handler finds where it takes that upload.
TEST(TaskServerUploadLane, AwaitedUploadsAllArriveOutsideTheHandlerLane) {
    struct Row {
        const char* name;
        std::vector<std::string> frames; // sent while the other client is served
        std::vector<std::string> rest;   // sent after that
        int timeout;
        std::string bytes;
    };
    const std::vector<Row> rows{
        {"second upload trickles",
         {Header(1, 0, 1), "a", Header(1, 1, 3), "b"},
         {"c", "d"},
         Kor::Testing::patientMilliseconds,
         "abcd"},
        {"second upload not begun",
         {Header(1, 0, 1), "a"},
         {Header(1, 1, 2), "bc"},
         Kor::Testing::patientMilliseconds,
         "abc"},
        {"first upload trickles",
         {Header(1, 0, 2), "a"},
         {"b", Header(1, 1, 1), "c"},
         Kor::Testing::patientMilliseconds,
         "abc"},
        {"second upload never comes", {Header(1, 0, 1), "a"}, {}, 300, "a[Data transfer timeout for task buffer 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestTaskServer* self = nullptr;
        int runs = 0;
        TestTaskServer server(AwaitingHandler(self, runs));
        self = &server;
        WebSocketTestClient slow(server.LocalPort());
        WebSocketTestClient other(server.LocalPort());
        const auto send = [&](const std::vector<std::string>& frames) {
            for (const auto& frame : frames) {
                frame.rfind("{", 0) == 0 ? slow.SendText(frame) : slow.SendBinary(frame);
            }
        };
        slow.SendText(R"({"Task":{"Index":1,"Input":{"timeout":)" + std::to_string(row.timeout) +
                      R"(},"Type":"AwaitBoth"}})");
        EXPECT_EQ(Reported(slow).at("State"), "Started");
        send(row.frames);

        other.SendText(TaskFrame(7, "Echo"));
        EXPECT_EQ(Reported(other).at("State"), "Started");
        EXPECT_EQ(Reported(other).at("State"), "Completed");

        send(row.rest);
        const auto done = Reported(slow);
        EXPECT_EQ(done.at("State"), "Completed") << done.dump();
        EXPECT_EQ(done.at("Output").at("bytes").get<std::string>().rfind(row.bytes, 0), 0u) << done.dump();
        EXPECT_EQ(done.at("Output").at("runs"), 1) << done.dump();
    }
}

} // namespace
