#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glog/logging.h>

#include "Kor/WebSocket/Server.h"
#include "Support/LogCapture.h"
#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;

constexpr std::size_t limit = Kor::WebSocket::Server::maximumSendSize;
// Frames of 32 MB take seconds to parse and serialise on a loaded machine; the wait is only a
// bound for a report that never comes.
constexpr int longWait = 300000;

// The task frame {"Task":{"Index":index,"Input":"x…x","Type":type}} of exactly the largest size
// a peer accepts: the server takes it, but no report that adds a member to it can be sent.
std::string FrameAtTheLimit(int index, const std::string& type) {
    const auto head = R"({"Task":{"Index":)" + std::to_string(index) + R"(,"Input":")";
    const auto tail = R"(","Type":")" + type + R"("}})";
    return head + std::string(limit - head.size() - tail.size(), 'x') + tail;
}

std::string SizeError(std::size_t size) {
    return "Server cannot send data of size " + std::to_string(size) + " bytes. The maximum size is " +
           std::to_string(limit) + " bytes.";
}

struct OversizeCase {
    const char* name;
    std::string sent;
    std::vector<std::string> frames;
};

// A report too large for any peer would never arrive: the client gets "Failed" instead, without
// the input and output, and the server goes on with the next task.
TEST(TaskServerReportSize, EveryTaskGetsAFinalReportThatFits) {
    const std::string completedHead = R"({"Task":{"Index":1,"Input":)" + std::to_string(limit) + R"(,"Output":")";
    const std::string completedTail = R"(","State":"Completed","Type":"Repeat"}})";
    const std::string longType(limit / 2, 't');
    const OversizeCase cases[] = {
        {"an output over the limit",
         R"({"Task":{"Index":1,"Input":)" + std::to_string(limit) + R"(,"Type":"Repeat"}})",
         {R"({"Task":{"Index":1,"Input":)" + std::to_string(limit) + R"(,"State":"Started","Type":"Repeat"}})",
          R"({"Task":{"Error":")" + SizeError(completedHead.size() + limit + completedTail.size()) +
              R"(","Index":1,"State":"Failed","Type":"Repeat"}})"}},
        {"an input that fits only without the state",
         FrameAtTheLimit(2, "Echo"),
         {R"({"Task":{"Error":")" + SizeError(limit + std::string(R"(,"State":"Started")").size()) +
          R"(","Index":2,"State":"Failed","Type":"Echo"}})"}},
        // The error repeats the type: even without input and output the report is too large, so
        // its texts are cut short.
        {"a type whose error repeats it",
         R"({"Task":{"Index":3,"Type":")" + longType + R"("}})",
         {R"({"Task":{"Error":"Task type not found : )" + std::string(4096 - 22, 't') +
          R"(","Index":3,"State":"Failed","Type":")" + std::string(4096, 't') + R"("}})"}},
    };
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    for (const auto& [name, sent, frames] : cases) {
        client.SendText(sent);
        for (const auto& frame : frames) {
            EXPECT_EQ(client.NextText(longWait), frame) << name;
        }
        client.SendText(R"({"Task":{"Index":9,"Input":"next","Type":"Echo"}})");
        EXPECT_EQ(client.NextText(longWait), R"({"Task":{"Index":9,"Input":"next","State":"Started","Type":"Echo"}})")
            << name;
        EXPECT_EQ(client.NextText(longWait),
                  R"({"Task":{"Index":9,"Input":"next","Output":"next","State":"Completed","Type":"Echo"}})")
            << name;
    }
    EXPECT_EQ(server.ProcessErrors().size(), std::size(cases));
}

// A queued task whose cancellation report would be too large is reported without its input.
TEST(TaskServerReportSize, CancellingAQueuedTaskAtTheLimit) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    client.SendText(R"({"Task":{"Index":1,"Type":"Wait"}})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":1,"State":"Started","Type":"Wait"}})");
    client.SendText(FrameAtTheLimit(2, "Echo"));
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.TaskCount() == 1; }, longWait));
    client.SendText(R"({"CancelTasks":[{"Index":2},{"Index":1}]})");
    EXPECT_EQ(client.NextText(longWait), R"({"Task":{"Index":2,"State":"Cancelled","Type":"Echo"}})");
    EXPECT_EQ(client.NextText(longWait), R"({"Task":{"Index":1,"State":"Cancelled","Type":"Wait"}})");
}

// Every frame goes into the log at verbose level 1, which the workspace turns on, and a task is
// sent whole with every report: a large input would be written to disk again for each progress
// report. Traffic lines keep the frame's start and say its size.
TEST(TaskServerReportSize, TrafficLinesOfLargeFramesAreCut) {
    const auto verbosity = FLAGS_v;
    FLAGS_v = 1;
    Kor::Testing::LogCapture log;
    const std::string input(100000, 'x');
    const std::string start = R"({"Task":{"Index":1,"Input":")" + std::string(4096 - 28, 'x');
    {
        TestTaskServer server;
        WebSocketTestClient client(server.LocalPort());
        client.SendText(R"({"Task":{"Index":1,"Input":")" + input + R"(","Type":"Progress"}})");
        for (;;) {
            if (client.NextText().find(R"("State":"Completed")") != std::string::npos) {
                break;
            }
        }
    }
    FLAGS_v = verbosity;
    int received = 0;
    int sent = 0;
    for (const auto& line : log.Lines()) {
        const bool in = line.text.find(" --> {") != std::string::npos;
        const bool out = line.text.find(" <-- {") != std::string::npos;
        if (!in && !out) {
            continue;
        }
        (in ? received : sent) += 1;
        const auto frame = line.text.substr(line.text.find(in ? " --> " : " <-- ") + 5);
        EXPECT_EQ(frame.rfind(start, 0), 0u) << frame.substr(0, 100);
        EXPECT_LT(frame.size(), 4200u) << frame.substr(0, 100);
        EXPECT_NE(frame.find("… ("), std::string::npos) << frame.substr(4000);
        EXPECT_EQ(frame.substr(frame.size() - 7), " bytes)") << frame.substr(4000);
    }
    EXPECT_EQ(received, 1);
    EXPECT_EQ(sent, 5); // started, three progress reports, completed
}

} // namespace
