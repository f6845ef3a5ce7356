/*
 * Exercises buffer transfer between a TaskClient and a TestTaskServer on loopback. Each test
 * starts its own server, connects a client, sends a task and then uploads or awaits bytes that
 * belong to that task, so the task goes out before its upload. Buffers are looked up by task and
 * buffer index. Taking one with GetBuffer or GetBuffers removes it from the client, while
 * WaitForBuffers leaves it there.
 */
#include <gtest/gtest.h>

#include <string>

#include "Kor/WebSocket/TaskClient.h"
#include "Support/Patience.h"
#include "Support/TestTaskHandlers.h"
#include "Support/TestTaskServer.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::PatternBytes;
using Kor::Testing::TestTaskServer;
using Kor::Testing::ThrownMessage;
using Kor::WebSocket::Buffer;
using Kor::WebSocket::Task;
using Kor::WebSocket::TaskClient;
using nlohmann::json;

constexpr int longWait = Kor::Testing::patientMilliseconds;

// The server's "EchoBuffer" handler takes the upload and sends it back: the bytes cross the
// connection both ways, in one frame up to the frame limit and in two beyond it. A frame arrives
// whole or not at all, which on a busy machine can take longer than the handler's usual wait.
TEST(TaskClientBuffers, TravelBothWaysWhole) {
    TestTaskServer server;
    TaskClient client;
    client.Connect("127.0.0.1", server.LocalPort());
    std::int64_t index = 0;
    // Zero covers an upload without payload; the other two sit on the frame limit and one byte
    // past it.
    for (const std::size_t size : {std::size_t(0), std::size_t(32000000), std::size_t(32000001)}) {
        const auto bytes = PatternBytes(size);
        Task task(++index, "EchoBuffer");
        task.SetInput(json{{"timeout", longWait}});
        client.SendTask(task);
        client.SendBuffer(Buffer::Message(task, 0, size, json{{"name", "scan"}}), bytes.data(), size);
        const auto completed = client.GetCompletedTask(task, longWait);
        EXPECT_EQ(completed.Output<json>(), json({{"size", size}}));
        auto buffer = client.GetBuffer(task, 0, longWait);
        EXPECT_EQ(buffer.data.size(), size);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of up to 32 MB of
        // data.
        EXPECT_TRUE(buffer.data == bytes) << size;
        EXPECT_EQ(buffer.descriptor, json({{"name", "scan"}}));
        EXPECT_EQ(client.BufferCount(task), 0u);
    }
}

TEST(TaskClientBuffers, DownloadsWithoutUploadAndWaitsForSeveral) {
    TestTaskServer server;
    TaskClient client;
    client.Connect("127.0.0.1", server.LocalPort());
    Task task(7, "Download");
    // The input is the number of bytes to send back, as the comparison with PatternBytes(1000)
    // below shows.
    task.SetInput(1000);
    client.SendTask(task);
    EXPECT_TRUE(client.WaitForBuffers(task, {0}, longWait));
    // An empty index set is satisfied at once, even with no time to wait.
    EXPECT_TRUE(client.WaitForBuffers(task, {}, 0));
    EXPECT_EQ(client.BufferIndexes(task), std::set<int>{0});
    EXPECT_TRUE(client.GetBuffers(task, {}, 0).empty());
    auto buffers = client.GetBuffers(task, {0}, 0);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers.at(0).data, PatternBytes(1000));
    EXPECT_TRUE(buffers.at(0).descriptor.is_null());
    // GetBuffers has taken buffer 0, so a second look finds nothing.
    EXPECT_FALSE(client.WaitForBuffer(task, 0, 0));
    EXPECT_EQ(ThrownMessage([&] { client.GetBuffer(task, 0, 20); }),
              R"(Buffer 0 timed out : {"Index":7,"Input":1000,"Type":"Download"})");
}

TEST(TaskClientBuffers, AnUploadThatNeverCompletesFailsTheTask) {
    TestTaskServer server;
    TaskClient client;
    client.Connect("127.0.0.1", server.LocalPort());
    Task task(3, "EchoBuffer");
    task.SetInput(json{{"timeout", 200}});
    client.SendTask(task);
    const auto bytes = PatternBytes(10);
    // Announces 20 bytes, sends 10.
    client.Send(Buffer::Message(task, 0, 20).dump());
    client.Send(bytes.data(), bytes.size());
    const auto failed = client.GetFinishedTask(task, longWait);
    // rfind from position 0 can match at the start only, so this checks the prefix and leaves the
    // text after it open.
    EXPECT_EQ(failed.Error().rfind("Data transfer timeout for task buffer 0 : ", 0), 0u) << failed.Error();
}

} // namespace
