/*
 * Checks how TaskClient reads and writes single protocol frames, using a TestPeer in place of the
 * server. Tests either send through the client and compare what the peer recorded, or let the peer
 * send frames and look at the client's tracked tasks and stored buffers. A buffer travels as a
 * text header followed by binary frames, so the order of the peer's sends matters. Since frames
 * are handled asynchronously, a test must call Settle or wait for a result before it checks their
 * effect.
 */
#include <gtest/gtest.h>

#include <string>

#include "Kor/WebSocket/TaskClient.h"
#include "Support/Patience.h"
#include "Support/TestTaskServer.h"
#include "Support/ThrownMessage.h"
#include "TestPeer.h"

namespace {

using Kor::Testing::TestPeer;
using Kor::Testing::TestTaskServer;
using Kor::Testing::ThrownMessage;
using Kor::WebSocket::Task;
using Kor::WebSocket::TaskClient;
using Kor::WebSocket::TaskState;
using nlohmann::json;

// A task client connected to a peer that plays the server with hand-written frames.
class TaskClientPeerTest : public testing::Test {
protected:
    // The peer can send only after its open handler has stored the connection, so the fixture
    // waits for that and not just for Connect to return.
    TaskClientPeerTest() {
        client.Connect("127.0.0.1", peer.Port());
        peer.WaitForOpen();
    }

    // A message after the frames under test: once it is there, they have been handled.
    void Settle() {
        peer.SendText(R"({"Message":"settled"})");
        json message;
        // A failed ASSERT leaves Settle but not the calling test, which then goes on to its own
        // checks.
        ASSERT_TRUE(client.WaitForMessage(message, Kor::Testing::patientMilliseconds));
        // The comparison also shows that the frames under test queued no message of their own
        // ahead of this one.
        ASSERT_EQ(message, "settled");
    }

    // Finds the client's own copy of a task without taking it away, as GetFinishedTask would. An
    // index that is not tracked gives a default Task.
    Task Tracked(std::int64_t index) {
        for (const auto& task : client.Tasks()) {
            if (task.Index() == index) {
                return task;
            }
        }
        return Task();
    }

    // Declared before the client and therefore destroyed after it, so the peer still runs while
    // the client shuts down.
    TestPeer peer;
    TaskClient client;
};

// Compares whole strings, which works because nlohmann::json writes object keys in sorted order.
// The umlauts show that text goes out as UTF-8 and not as escapes.
TEST_F(TaskClientPeerTest, SendsTheExactFrames) {
    Task task(4, "Scan");
    task.SetInput(json{{"name", "Grüße"}});
    client.SendTask(task);
    EXPECT_EQ(peer.NextFrame(), R"({"Task":{"Index":4,"Input":{"name":"Grüße"},"Type":"Scan"}})");
    client.CancelTask(task);
    EXPECT_EQ(peer.NextFrame(), R"({"CancelTasks":[{"Index":4,"Input":{"name":"Grüße"},"Type":"Scan"}]})");
    // An empty list is still sent, and as a different command from CancelAllTasks.
    client.CancelTasks({});
    EXPECT_EQ(peer.NextFrame(), R"({"CancelTasks":[]})");
    client.CancelAllTasks();
    EXPECT_EQ(peer.NextFrame(), R"({"CancelAllTasks":null})");
    const std::string bytes = "abc";
    client.SendBuffer(Kor::WebSocket::Buffer::Message(task, 1, 3), bytes.data(), bytes.size());
    EXPECT_EQ(peer.NextFrame(), R"({"Buffer":{"Index":1,"Size":3,"Task":{"Index":4,"Input":{"name":"Grüße"},"Type":"Scan"}}})");
    EXPECT_EQ(peer.NextFrame(), "abc");
    client.SendBuffer(Kor::WebSocket::Buffer::Message(task, 2, 0), nullptr, 0);
    // Skips the header. The next frame shows that an empty buffer still sends a payload frame,
    // which the receiver needs to complete it.
    peer.NextFrame();
    EXPECT_EQ(peer.NextFrame(), "");
}

TEST_F(TaskClientPeerTest, MergesUpdatesKeyByKey) {
    Task task(1, "Scan");
    task.SetInput(json{{"keep", true}});
    client.SendTask(task);
    const char* frames[] = {
        R"({"Task":{"Index":1,"State":"Started","Output":{"a":1},"Input":"ignored","Type":"ignored",
            "Progress":{"first":{"current":1,"total":2,"step":"a"},"second":{"current":1,"total":2,"step":"b"}}}})",
        // No Output: the tracked one stays. Only the second progress entry: the first stays.
        R"({"Task":{"Index":1,"Progress":{"second":{"current":2,"total":2,"step":"c"}}}})",
        // Not tracked, not JSON, no known key, an array: all without effect.
        R"({"Task":{"Index":9,"State":"Failed"}})", R"({"Task":)", R"({"Other":1})", R"([1])",
        // A frame with both a task and a message is a task update only.
        R"({"Task":{"Index":1,"Error":"e"},"Message":"not queued"})",
    };
    for (const char* frame : frames) {
        peer.SendText(frame);
    }
    Settle();
    // Type and Input are still those that were sent, despite the "ignored" values. "first" stays
    // at 1 of 2 while "second" moves from step b to step c, and Error comes from the frame that
    // also held a message.
    EXPECT_EQ(Tracked(1), json::parse(R"({"Index":1,"Type":"Scan","Input":{"keep":true},"State":"Started",
        "Output":{"a":1},"Error":"e","Progress":{"first":{"current":1,"total":2,"step":"a"},
        "second":{"current":2,"total":2,"step":"c"}}})"));
    // An explicit null overwrites the tracked Output, unlike a missing key, which leaves it alone.
    peer.SendText(R"({"Task":{"Index":1,"Output":null}})");
    Settle();
    EXPECT_TRUE(Tracked(1).at("Output").is_null());
}

// A malformed progress record fails the merge part way; what was merged before it is kept, and
// waiters learn of it at once instead of at their time-out.
TEST_F(TaskClientPeerTest, APartialMergeStillWakesWaiters) {
    // The first task sent by name gets index 0, which is the index the peer's frame refers to.
    auto task = client.SendTask("Scan");
    std::thread server([&] {
        // The delay gives the wait below time to begin, so that the update has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.SendText(R"({"Task":{"Index":0,"State":"Started","Progress":{"a":{"current":1,"total":2}}}})");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.WaitForUpdate(task, Kor::Testing::patientMilliseconds));
    EXPECT_LT(std::chrono::steady_clock::now() - start, Kor::Testing::patientTime);
    server.join();
    EXPECT_EQ(task.State(), TaskState::Started);
    // The record has no "step", so the merge stopped there: State had already been taken over, but
    // no Progress was stored.
    EXPECT_FALSE(task.contains("Progress"));
}

TEST_F(TaskClientPeerTest, AssemblesBuffersFromTheirFrames) {
    struct Case {
        const char* name;
        std::string header;
        std::vector<std::string> frames;
        std::string stored;
    };
    // The size argument is a piece of raw JSON with its leading comma, so an empty string leaves
    // the key out: header(4, "") gives {"Buffer":{"Index":4,"Task":{"Index":5}}}.
    const auto header = [](int index, const std::string& size) {
        return R"({"Buffer":{"Index":)" + std::to_string(index) + size + R"(,"Task":{"Index":5}}})";
    };
    // A buffer is complete with the frame that reaches or passes its size, and that frame is kept
    // whole: 4 + 8 bytes give 12 for a size of 10, and 4 + 10 give 14. Without a size, the first
    // frame completes it.
    const Case cases[] = {
        {"empty", header(0, R"(,"Size":0)"), {""}, ""},
        {"two frames", header(1, R"(,"Size":10)"), {"0123", "456789"}, "0123456789"},
        {"beyond the size", header(2, R"(,"Size":10)"), {"0123", "45678901"}, "012345678901"},
        // The bytes already received are kept, not replaced by a frame as long as the size.
        {"a full frame after a partial one", header(3, R"(,"Size":10)"), {"0123", "abcdefghij"}, "0123abcdefghij"},
        {"no size", header(4, ""), {"whatever length"}, "whatever length"},
    };
    // The cases run back to back on one connection, so a buffer that ended too early or too late
    // would also spoil the next one.
    for (const auto& [name, text, frames, stored] : cases) {
        peer.SendText(text);
        for (const auto& frame : frames) {
            peer.SendBinary(frame);
        }
    }
    // A frame after a complete buffer has no header and is dropped.
    peer.SendBinary("stray");
    // The headers name the task by its index alone, so the type given here plays no part in
    // finding the buffers.
    const Task task(5, "Scan");
    ASSERT_TRUE(client.WaitForBuffers(task, {0, 1, 2, 3, 4}, Kor::Testing::patientMilliseconds));
    EXPECT_EQ(client.BufferCount(task), 5u);
    for (int index = 0; index < 5; ++index) {
        // The loop index serves both as buffer index and as position in cases, so the two must
        // stay in step.
        EXPECT_EQ(client.GetBuffer(task, index, 0).data, cases[index].stored) << cases[index].name;
    }
    EXPECT_EQ(client.BufferCount(task), 0u);
}

// The first header gets 4 of its 10 bytes before the next one arrives, and those bytes must not
// leak into "one". "two" then replaces the complete "one" under the same index, and the buffer of
// task 2 stays separate although its index is 0 as well.
TEST_F(TaskClientPeerTest, ANewHeaderAbandonsAnIncompleteBufferAndLaterOnesReplace) {
    peer.SendText(R"({"Buffer":{"Index":0,"Size":10,"Task":{"Index":1}}})");
    peer.SendBinary("lost");
    peer.SendText(R"({"Buffer":{"Index":0,"Size":3,"Task":{"Index":1}}})");
    peer.SendBinary("one");
    peer.SendText(R"({"Buffer":{"Descriptor":"d","Index":0,"Size":3,"Task":{"Index":1}}})");
    peer.SendBinary("two");
    peer.SendText(R"({"Buffer":{"Index":0,"Size":1,"Task":{"Index":2}}})");
    peer.SendBinary("x");
    Settle();
    const Task first(1, "A");
    EXPECT_EQ(client.BufferIndexes(first), std::set<int>{0});
    const auto buffer = client.GetBuffer(first, 0, 0);
    EXPECT_EQ(buffer.data, "two");
    EXPECT_EQ(buffer.descriptor, "d");
    EXPECT_EQ(client.BufferCount(Task(2, "B")), 1u);
}

TEST_F(TaskClientPeerTest, MissingBuffersTimeOutAndTheArrivedOnesStay) {
    for (int index = 0; index < 2; ++index) {
        peer.SendText(R"({"Buffer":{"Index":)" + std::to_string(index) + R"(,"Size":1,"Task":{"Index":8}}})");
        peer.SendBinary("b");
    }
    const Task task(8, "Scan");
    ASSERT_TRUE(client.WaitForBuffers(task, {0, 1}, Kor::Testing::patientMilliseconds));
    // One missing index fails the whole wait, even though buffers 0 and 1 are there.
    EXPECT_FALSE(client.WaitForBuffers(task, {0, 1, 2}, 50));
    EXPECT_EQ(ThrownMessage([&] { client.GetBuffers(task, {0, 1, 2}, 50); }),
              R"(Buffers timed out : {"Index":8,"Type":"Scan"})");
    EXPECT_EQ(ThrownMessage([&] { client.GetBuffer(task, 2, 50); }), R"(Buffer 2 timed out : {"Index":8,"Type":"Scan"})");
    // The failed GetBuffers took nothing, so both buffers can still be fetched together.
    EXPECT_EQ(client.BufferIndexes(task), (std::set<int>{0, 1}));
    EXPECT_EQ(client.GetBuffers(task, {0, 1}, 0).size(), 2u);
}

// Frames a faulty or hostile server might send: none of them stores anything, and the
// connection still works afterwards.
TEST_F(TaskClientPeerTest, SurvivesBadBufferFrames) {
    // In each case the first string is sent as text and the rest as binary frames. 4294967296 is
    // 2^32, which would turn into 0 if cut to 32 bits, and 18446744073709551615 is 2^64 - 1, the
    // largest unsigned 64-bit value.
    const std::vector<std::vector<std::string>> cases = {
        {R"({"Buffer":{}})", "x"},
        {R"({"Buffer":[1]})", "x"},
        {R"({"Buffer":{"Index":1.0,"Task":{"Index":1}}})", "x"},
        {R"({"Buffer":{"Index":0,"Size":-1,"Task":{"Index":1}}})", "x"},
        {R"({"Buffer":{"Index":0,"Task":"x"}})", "x"},
        {R"({"Buffer":{"Index":4294967296,"Task":{"Index":1}}})", "x"},
        {R"({"Buffer":{"Index":0,"Size":18446744073709551615,"Task":{"Index":1}}})", "x"},
        {R"({"Buffer":{"Index":0,"Size":1099511627776000,"Task":{"Index":1}}})", "x", "y"},
        {"stray bytes without any header"},
    };
    for (const auto& frames : cases) {
        peer.SendText(frames.front());
        for (std::size_t i = 1; i < frames.size(); ++i) {
            peer.SendBinary(frames[i]);
        }
    }
    peer.SendBinary("stray bytes without any header");
    // Well-formed JSON, but nested 100000 levels deep, which is hard on code that recurses once
    // per level.
    peer.SendText(std::string(100000, '[') + std::string(100000, ']'));
    Settle();
    EXPECT_EQ(client.BufferCount(Task(1, "A")), 0u);
    // Index 0 is checked too, in case a header without a usable task was filed under a default
    // index.
    EXPECT_EQ(client.BufferCount(Task(0, "A")), 0u);
    peer.SendText(R"({"Buffer":{"Index":0,"Size":2,"Task":{"Index":1}}})");
    peer.SendBinary("ok");
    EXPECT_EQ(client.GetBuffer(Task(1, "A"), 0, Kor::Testing::patientMilliseconds).data, "ok");
    client.SendTask("Scan");
    EXPECT_EQ(peer.NextFrame(), R"({"Task":{"Index":0,"Type":"Scan"}})");
}

TEST_F(TaskClientPeerTest, APeerThatClosesDisconnectsTheTasks) {
    const auto task = client.SendTask("Scan");
    peer.Close();
    // Disconnected counts as finished, so the wait returns the task instead of running into its
    // time-out.
    EXPECT_EQ(client.GetFinishedTask(task, Kor::Testing::patientMilliseconds).State(), TaskState::Disconnected);
}

} // namespace
