#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "Kor/WebSocket/Protocol.h"
#include "Support/LogCapture.h"
#include "Support/TestTaskServer.h"
#include "Support/WebSocketTestClient.h"

namespace {

using Kor::Testing::PatternBytes;
using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;

std::string Header(std::int64_t task, int index, const std::string& size) {
    return R"({"Buffer":{"Index":)" + std::to_string(index) + (size.empty() ? "" : R"(,"Size":)" + size) +
           R"(,"Task":{"Index":)" + std::to_string(task) + "}}}";
}

void ExpectEchoBufferStarted(WebSocketTestClient& client, int task, const std::string& input = "") {
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":)" + std::to_string(task) + input +
                                     R"(,"State":"Started","Type":"EchoBuffer"}})");
}

// Uploads of the sizes around the frame limit travel to a handler and back in the frames the
// splitting rule gives, with every byte intact. A frame is whole before any of it arrives, and on
// a busy machine a 32 MB one can take longer than the handler's usual time-out: this test is
// about the bytes, so the handler waits long.
TEST(TaskServerBuffers, RoundTripsSplitAtTheFrameLimit) {
    const std::uint64_t full = Kor::WebSocket::Protocol::maximumFrameSize;
    const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {full, 1}, {full + 1, 2}, {2 * full, 2}};
    const std::string input = R"(,"Input":{"timeout":600000})";
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    int task = 0;
    for (const auto& [size, frameCount] : cases) {
        ++task;
        const auto bytes = PatternBytes(size);
        const std::string started =
            R"({"Index":)" + std::to_string(task) + input + R"(,"State":"Started","Type":"EchoBuffer"})";
        client.SendText(R"({"Task":{"Index":)" + std::to_string(task) + input + R"(,"Type":"EchoBuffer"}})");
        client.SendText(Header(task, 0, std::to_string(size)));
        Kor::WebSocket::Protocol::ForEachPayloadFrame(
            size, [&](std::uint64_t offset, std::uint64_t length) { client.SendBinary(bytes.substr(offset, length)); });

        ExpectEchoBufferStarted(client, task, input);
        EXPECT_EQ(client.NextText(),
                  R"({"Buffer":{"Index":0,"Size":)" + std::to_string(size) + R"(,"Task":)" + started + "}}");
        std::string received;
        for (std::size_t frame = 0; frame < frameCount; ++frame) {
            auto binary = client.Next();
            ASSERT_FALSE(binary.text) << size;
            EXPECT_EQ(binary.payload.size(), std::min<std::uint64_t>(full, size - received.size()));
            received += binary.payload;
        }
        EXPECT_TRUE(received == bytes) << size;
        EXPECT_EQ(client.NextText(), R"({"Task":{"Index":)" + std::to_string(task) + input + R"(,"Output":{"size":)" +
                                         std::to_string(size) + R"(},"State":"Completed","Type":"EchoBuffer"}})");
    }
}

struct UploadCase {
    const char* name;
    std::vector<std::string> frames;  // text frames start with '{'
    std::string expected;             // the bytes the handler receives
};

TEST(TaskServerBuffers, UploadsAreAssembledFromEveryFrame) {
    const UploadCase cases[] = {
        {"no size: the first frame completes it", {Header(1, 0, ""), "abc"}, "abc"},
        {"frames beyond the size are kept", {Header(1, 0, "10"), "abcd", "0123456789"}, "abcd0123456789"},
        {"a second header replaces an incomplete upload", {Header(1, 0, "10"), "abcd", Header(1, 0, "3"), "xyz"}, "xyz"},
        {"other frames between header and payload", {Header(1, 0, "4"), "ab", R"({"Nothing":1})", "cd"}, "abcd"},
        {"a refused header ends the pending upload", {Header(1, 0, "4"), "ab", Header(1, 0, "18446744073709551615"),
                                                      "cd", Header(1, 0, "2"), "ef"}, "ef"},
    };
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    for (const auto& [name, frames, expected] : cases) {
        for (const auto& frame : frames) {
            frame.rfind("{", 0) == 0 ? client.SendText(frame) : client.SendBinary(frame);
        }
        client.SendText(R"({"Task":{"Index":1,"Type":"EchoBuffer"}})");
        ExpectEchoBufferStarted(client, 1);
        client.NextText();
        EXPECT_EQ(client.Next().payload, expected) << name;
        client.NextText();
    }
    EXPECT_EQ(server.PendingUploadCount(), 0u);
}

TEST(TaskServerBuffers, DescriptorTravelsWithTheBytes) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    client.SendText(R"({"Buffer":{"Descriptor":{"name":"scan"},"Index":0,"Size":2,"Task":{"Index":4}}})");
    client.SendBinary("hi");
    client.SendText(R"({"Task":{"Index":4,"Type":"EchoBuffer"}})");
    ExpectEchoBufferStarted(client, 4);
    EXPECT_EQ(client.NextText(),
              R"({"Buffer":{"Descriptor":{"name":"scan"},"Index":0,"Size":2,"Task":{"Index":4,"State":"Started","Type":"EchoBuffer"}}})");
}

// The time-out measures silence: a transfer whose pieces keep coming succeeds though it lasts
// longer than the time-out, one that stalls for longer than the time-out fails the task with the
// time-out text. The pauses stay far below the time-out, so that a busy machine's late wake-ups
// cannot make a silence of them, and the pieces take longer than the time-out in all.
TEST(TaskServerBuffers, GetBufferTimesOutOnSilenceOnly) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    const auto pause = [](int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); };
    const std::string patient = R"(,"Input":{"timeout":5000})";
    client.SendText(R"({"Task":{"Index":1)" + patient + R"(,"Type":"EchoBuffer"}})");
    ExpectEchoBufferStarted(client, 1, patient);
    const std::string bytes = "abcdefghijklmnopqrstuvwx";
    client.SendText(Header(1, 0, std::to_string(bytes.size())));
    for (const char byte : bytes) {
        pause(250);
        client.SendBinary(std::string(1, byte));
    }
    client.NextText();
    EXPECT_EQ(client.Next().payload, bytes);
    client.NextText();

    // The rest of this upload never comes.
    const std::string hasty = R"(,"Input":{"timeout":400})";
    client.SendText(R"({"Task":{"Index":2)" + hasty + R"(,"Type":"EchoBuffer"}})");
    ExpectEchoBufferStarted(client, 2, hasty);
    client.SendText(Header(2, 0, "4"));
    client.SendBinary("ab");
    EXPECT_EQ(client.NextText(),
              R"({"Task":{"Error":"Data transfer timeout for task buffer 0 : {\"Index\":2,\"Input\":{\"timeout\":400},\"State\":\"Started\",\"Type\":\"EchoBuffer\"}","Index":2,"Input":{"timeout":400},"State":"Failed","Type":"EchoBuffer"}})");
}

// Cancelling a task removes its completed uploads, cancelling all of a connection's tasks or
// closing the connection removes all of them; each removal says so in the log, a connection's
// address first.
TEST(TaskServerBuffers, CancellationAndCloseRemoveUploads) {
    Kor::Testing::LogCapture log;
    // An info line of the connection's address (a pointer) followed by the text.
    const auto logged = [&](const std::string& text) {
        return TestTaskServer::Eventually([&] {
            for (const auto& line : log.Lines()) {
                const auto address = line.text.substr(0, line.text.find(' '));
                if (line.severity == google::GLOG_INFO && address.rfind("0x", 0) == 0 &&
                    address.find_first_not_of("0123456789abcdef", 2) == std::string::npos &&
                    line.text.substr(address.size()) == text) {
                    return true;
                }
            }
            return false;
        });
    };
    TestTaskServer server;
    {
        WebSocketTestClient client(server.LocalPort());
        const auto upload = [&](int task) {
            client.SendText(Header(task, 0, "1"));
            client.SendBinary("x");
            client.SendText(Header(task, 1, "1"));
            client.SendBinary("y");
        };
        for (const int task : {1, 2, 3}) {
            upload(task);
        }
        ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.BufferCount() == 6; }));
        client.SendText(R"({"CancelTasks":[{"Index":1,"Type":"Echo"}]})");
        EXPECT_TRUE(logged(R"( remove 2 buffers for task {"Index":1,"Type":"Echo"})"));
        EXPECT_EQ(server.BufferCount(), 4u);
        client.SendText(R"({"CancelAllTasks":null})");
        EXPECT_TRUE(logged(" remove 4 buffers."));
        EXPECT_EQ(server.BufferCount(), 0u);

        upload(4);
        client.SendText(Header(5, 0, "100"));
        client.SendBinary("partial");
        // Task 4's two buffers stored and task 5's upload pending; a pending upload alone comes as
        // early as task 4's first header.
        const auto uploaded = [&] { return server.BufferCount() == 2 && server.PendingUploadCount() == 1; };
        ASSERT_TRUE(TestTaskServer::Eventually(uploaded))
            << server.BufferCount() << " buffers, " << server.PendingUploadCount() << " pending uploads";
    }
    // The closed connection's completed and pending uploads are gone.
    EXPECT_TRUE(TestTaskServer::Eventually([&] { return server.BufferCount() == 0 && server.PendingUploadCount() == 0; }));
}

} // namespace
