/*
 * These tests drive a task server through real client connections and compare the frames it sends
 * back with literal JSON text, so key order, spacing and error wording are all part of what is
 * checked. Many of them first start a "Wait" task, which keeps the process loop busy so that later
 * tasks stay queued and can be cancelled, listed or dropped. A client reads frames in the order
 * they arrive, so a missing or extra frame also upsets the checks that follow. State inside the
 * server changes on other threads and is polled until it fits before the next step relies on it.
 * The later tests cover the ends of a run: termination, the last disconnect, a client arriving in
 * between, and destruction under load.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Support/WebSocketTestClient.h"
#include "Support/TestTaskServer.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::WebSocketTestClient;

// Task 1 "Wait" runs until cancelled, task 2 "Echo" waits in the queue behind it.
bool WaitRunsWithEchoQueued(TestTaskServer& server, WebSocketTestClient& client) {
    client.SendText(R"({"Task":{"Index":1,"Type":"Wait"}})");
    client.SendText(R"({"Task":{"Index":2,"Type":"Echo"}})");
    // The "Started" frame has to be read first. Before it, a count of 1 could mean that task 1
    // itself is still queued; after it, the 1 can only be task 2.
    return client.NextText() == R"({"Task":{"Index":1,"State":"Started","Type":"Wait"}})" &&
           TestTaskServer::Eventually([&] { return server.TaskCount() == 1; });
}

// One frame to send and the frames that must answer it, in order. A task that is refused before it
// runs has a single "Failed" frame and no "Started" one.
struct ReportCase {
    const char* sent;
    std::vector<std::string> frames;
};

// Every report of a task as the client receives it, byte for byte.
TEST(TaskServerReports, FramesOfNormalFailedAndUnknownTasks) {
    // Keys come out sorted, because the JSON objects keep them in that order: "Error" stands
    // before "Index", and "Other" before "Progress" although it was reported later. Progress is
    // kept per name: in the "Progress" row the third report still carries "Other" at 1 of 1 while
    // "Progress" has moved from 1 to 2. Members the client left out, such as the type of task 6,
    // are left out of the report too.
    const ReportCase cases[] = {
        {R"({"Task":{"Index":1,"Input":{"a":1},"Type":"Echo"}})",
         {R"({"Task":{"Index":1,"Input":{"a":1},"State":"Started","Type":"Echo"}})",
          R"({"Task":{"Index":1,"Input":{"a":1},"Output":{"a":1},"State":"Completed","Type":"Echo"}})"}},
        {R"({"Task":{"Index":2,"Type":"Fail"}})",
         {R"({"Task":{"Index":2,"State":"Started","Type":"Fail"}})",
          R"({"Task":{"Error":"The handler failed on purpose.","Index":2,"State":"Failed","Type":"Fail"}})"}},
        {R"({"Task":{"Index":3,"Type":"FailPlain"}})",
         {R"({"Task":{"Index":3,"State":"Started","Type":"FailPlain"}})",
          R"({"Task":{"Error":"A plain failure.","Index":3,"State":"Failed","Type":"FailPlain"}})"}},
        {R"({"Task":{"Index":4,"Type":"FailOdd"}})",
         {R"({"Task":{"Index":4,"State":"Started","Type":"FailOdd"}})",
          R"({"Task":{"Error":"Unknown exception.","Index":4,"State":"Failed","Type":"FailOdd"}})"}},
        {R"({"Task":{"Index":5,"Type":"Nope"}})",
         {R"({"Task":{"Error":"Task type not found : Nope","Index":5,"State":"Failed","Type":"Nope"}})"}},
        {R"({"Task":{"Index":6}})",
         {R"({"Task":{"Error":"[json.exception.out_of_range.403] key 'Type' not found","Index":6,"State":"Failed"}})"}},
        {R"({"Task":null})",
         {R"({"Task":{"Error":"[json.exception.type_error.304] cannot use at() with null","State":"Failed"}})"}},
        {R"({"Task":{"Index":7,"Type":"Progress"}})",
         {R"({"Task":{"Index":7,"State":"Started","Type":"Progress"}})",
          R"({"Task":{"Index":7,"Progress":{"Progress":{"current":1,"step":"first","total":2}},"State":"Started","Type":"Progress"}})",
          R"({"Task":{"Index":7,"Progress":{"Other":{"current":1,"step":"other","total":1},"Progress":{"current":1,"step":"first","total":2}},"State":"Started","Type":"Progress"}})",
          R"({"Task":{"Index":7,"Progress":{"Other":{"current":1,"step":"other","total":1},"Progress":{"current":2,"step":"second","total":2}},"State":"Started","Type":"Progress"}})",
          R"({"Task":{"Index":7,"Output":"done","Progress":{"Other":{"current":1,"step":"other","total":1},"Progress":{"current":2,"step":"second","total":2}},"State":"Completed","Type":"Progress"}})"}},
        // Progress of a task with an input, which the handler changes between two reports.
        {R"({"Task":{"Index":10,"Input":{"list":[1,"ü"]},"Type":"ProgressEdit"}})",
         {R"({"Task":{"Index":10,"Input":{"list":[1,"ü"]},"State":"Started","Type":"ProgressEdit"}})",
          R"({"Task":{"Index":10,"Input":{"list":[1,"ü"]},"Progress":{"ProgressEdit":{"current":1,"step":"before","total":2}},"State":"Started","Type":"ProgressEdit"}})",
          R"({"Task":{"Index":10,"Input":{"edited":true,"list":[1,"ü"]},"Progress":{"ProgressEdit":{"current":2,"step":"after","total":2}},"State":"Started","Type":"ProgressEdit"}})",
          R"({"Task":{"Index":10,"Input":{"edited":true,"list":[1,"ü"]},"Progress":{"ProgressEdit":{"current":2,"step":"after","total":2}},"State":"Completed","Type":"ProgressEdit"}})"}},
        // An output that cannot be sent still ends in a report, without the output.
        {R"({"Task":{"Index":8,"Type":"BadOutput"}})",
         {R"({"Task":{"Index":8,"State":"Started","Type":"BadOutput"}})",
          R"({"Task":{"Error":"[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x28","Index":8,"State":"Failed","Type":"BadOutput"}})"}},
        {R"({"Task":{"Index":9,"Input":"Grüße","Type":"Message"}})",
         {R"({"Task":{"Index":9,"Input":"Grüße","State":"Started","Type":"Message"}})", R"({"Message":"Grüße"})",
          R"({"Task":{"Index":9,"Input":"Grüße","State":"Completed","Type":"Message"}})"}},
    };
    // One server and one connection serve all rows, so each row after a failure also shows that
    // the server goes on. The error list checked at the end therefore gathers the failures of the
    // whole table in row order, including those of tasks that never started.
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    for (const auto& [sent, frames] : cases) {
        client.SendText(sent);
        for (const auto& frame : frames) {
            EXPECT_EQ(client.NextText(), frame) << sent;
        }
    }
    // An extra frame in an earlier row would show up as a mismatch in the next one; after the last
    // row only this silence can reveal it.
    EXPECT_TRUE(client.Silent(100));
    // Once per failed task, never for a completed one.
    EXPECT_EQ(server.ProcessErrors(),
              (std::vector<std::string>{"The handler failed on purpose.", "A plain failure.", "Unknown exception.",
                                        "Task type not found : Nope",
                                        "[json.exception.out_of_range.403] key 'Type' not found",
                                        "[json.exception.type_error.304] cannot use at() with null",
                                        "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x28"}));
}

// Task 1 holds the loop, so the three "Echo" tasks stay queued while they are cancelled. The two
// with index 5 differ only in their input, which tells them apart in the reports.
TEST(TaskServerReports, CancellingRunningAndQueuedTasks) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    client.SendText(R"({"Task":{"Index":1,"Type":"Wait"}})");
    client.SendText(R"({"Task":{"Index":5,"Input":"old","Type":"Echo"}})");
    client.SendText(R"({"Task":{"Index":5,"Input":"new","Type":"Echo"}})");
    client.SendText(R"({"Task":{"Index":3,"Type":"Echo"}})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":1,"State":"Started","Type":"Wait"}})");
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.TaskCount() == 3; }));  // the running one not counted

    // Only the older of two queued tasks with the same index goes; the frame comes at once.
    client.SendText(R"({"CancelTasks":[{"Index":5}]})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":5,"Input":"old","State":"Cancelled","Type":"Echo"}})");
    // An object as the list, and a task that does not exist: nothing is sent for the latter.
    client.SendText(R"({"CancelTasks":{"a":{"Index":3},"b":{"Index":77}}})");
    // The values of the object are used and its keys "a" and "b" play no part: the report names
    // index 3. The queue now holds only the "new" task 5.
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":3,"State":"Cancelled","Type":"Echo"}})");
    EXPECT_TRUE(client.Silent(100));

    // The running task ends at its next check.
    client.SendText(R"({"CancelTasks":[{"Index":1}]})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":1,"State":"Cancelled","Type":"Wait"}})");
    // The younger task 5 runs normally, so the earlier cancellation applied to one queued task and
    // left no mark on its index. It starts only after task 1 has reported its end.
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":5,"Input":"new","State":"Started","Type":"Echo"}})");
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":5,"Input":"new","Output":"new","State":"Completed","Type":"Echo"}})");

    // Finished tasks are not cancelled again.
    client.SendText(R"({"CancelTasks":[{"Index":1},{"Index":5}]})");
    EXPECT_TRUE(client.Silent(200));
    // A cancellation does not count as a process error, whether the task was running or queued.
    EXPECT_TRUE(server.ProcessErrors().empty());
}

// The queued tasks are reported cancelled at once, in queue order; the running one ends at its
// next check, which may come before, between or after those reports.
TEST(TaskServerReports, CancelAllTasksTouchesOnlyItsConnection) {
    // Both clients share one queue and one process loop, so the first client's "Wait" task also
    // holds up the tasks of the second.
    TestTaskServer server;
    WebSocketTestClient first(server.LocalPort());
    WebSocketTestClient second(server.LocalPort());
    first.SendText(R"({"Task":{"Index":1,"Type":"Wait"}})");
    EXPECT_EQ(first.NextText(), R"({"Task":{"Index":1,"State":"Started","Type":"Wait"}})");
    // Queued in turn: 10 of the second connection, 2 and 3 of the first, 11 of the second.
    const std::pair<WebSocketTestClient*, const char*> queued[] = {
        {&second, R"({"Task":{"Index":10,"Input":"a","Type":"Echo"}})"},
        {&first, R"({"Task":{"Index":2,"Type":"Echo"}})"},
        {&first, R"({"Task":{"Index":3,"Type":"Echo"}})"},
        {&second, R"({"Task":{"Index":11,"Input":"b","Type":"Echo"}})"},
    };
    std::size_t count = 0;
    for (const auto& [client, frame] : queued) {
        client->SendText(frame);
        // The clients write to separate sockets, so the order of sending alone does not fix the
        // order in the queue. Waiting for the count to reach 1, 2, 3 and 4 in turn does.
        ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.TaskCount() == count + 1; }));
        ++count;
    }
    // Another connection cannot cancel the first one's tasks.
    second.SendText(R"({"CancelTasks":[{"Index":1},{"Index":2}]})");
    // Neither the running task 1 nor the queued task 2 may react. A stray reply to the second
    // connection would be caught further down, where its next frame has to be the start of task
    // 10.
    EXPECT_TRUE(first.Silent(100));

    first.SendText(R"({"CancelAllTasks":null})");
    const std::string running = R"({"Task":{"Index":1,"State":"Cancelled","Type":"Wait"}})";
    std::vector<std::string> reports;
    // Three reports are due: the running task 1 and the queued tasks 2 and 3. The one of task 1 is
    // filtered out because its place is not fixed, which leaves the order of the other two to
    // compare.
    for (int i = 0; i < 3; ++i) {
        const auto report = first.NextText();
        if (report != running) {
            reports.push_back(report);
        }
    }
    EXPECT_EQ(reports, (std::vector<std::string>{R"({"Task":{"Index":2,"State":"Cancelled","Type":"Echo"}})",
                                                 R"({"Task":{"Index":3,"State":"Cancelled","Type":"Echo"}})"}));
    // Tasks 10 and 11 outlive the other connection's cancellation and run in queue order. For "a"
    // the prefix ends after the input, so the same text serves both frames: "State" follows it in
    // the first and "Output" in the second.
    for (const char* input : {"a", "b"}) {
        const std::string prefix = std::string(R"({"Task":{"Index":)") + (input[0] == 'a' ? "10" : "11") +
                                   R"(,"Input":")" + input + R"(",)";
        EXPECT_EQ(second.NextText(), prefix + R"("State":"Started","Type":"Echo"}})");
        EXPECT_EQ(second.NextText(), prefix + R"("Output":")" + input + R"(","State":"Completed","Type":"Echo"}})");
    }
    EXPECT_TRUE(first.Silent(100));
}

TEST(TaskServerReports, TerminationCancelsTheRunningTaskAndDropsTheQueue) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    ASSERT_TRUE(WaitRunsWithEchoQueued(server, client));
    server.Terminate();
    // This is checked without polling, so the run must already be over when Terminate returns.
    EXPECT_TRUE(server.RunFinished());
    EXPECT_EQ(client.NextText(), R"({"Task":{"Index":1,"State":"Cancelled","Type":"Wait"}})");
    // The queued task 2 is dropped without a report, unlike after "CancelAllTasks", where each
    // queued task gets one.
    EXPECT_TRUE(client.Silent(200));
    EXPECT_EQ(server.TaskCount(), 0u);
    EXPECT_TRUE(server.ProcessErrors().empty());
}

TEST(TaskServerReports, ProcessLoopEndsAfterTheLastDisconnect) {
    TestTaskServer server;
    {
        WebSocketTestClient client(server.LocalPort());
        ASSERT_TRUE(WaitRunsWithEchoQueued(server, client));
        // No task 9 is ever sent, so nothing takes this upload and it stays stored until the
        // connection closes.
        client.SendText(R"({"Buffer":{"Index":0,"Size":1,"Task":{"Index":9}}})");
        client.SendBinary("x");
        // The upload must be seen in the store before the client goes, or the later check for zero
        // buffers would prove nothing.
        ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.BufferCount() == 1; }));
    }
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server.ProcessStops() == 1; }));
    // Both counts are read without polling: the closed connection's work must be gone by the time
    // the stop is counted.
    EXPECT_EQ(server.BufferCount(), 0u);
    EXPECT_EQ(server.TaskCount(), 0u);
    const auto done = server.DoneTasks();
    ASSERT_EQ(done.size(), 1u);  // the queued task of the closed connection never ran
    // The disconnect alone cancelled the running task; no cancel frame was sent.
    EXPECT_EQ(done[0].State(), Kor::WebSocket::TaskState::Cancelled);

    // The next client starts a new run of the process loop.
    WebSocketTestClient next(server.LocalPort());
    next.SendText(R"({"Task":{"Index":1,"Type":"Echo"}})");
    EXPECT_EQ(next.NextText(), R"({"Task":{"Index":1,"State":"Started","Type":"Echo"}})");
}

// Holds the end of a run of the process loop, after its stop hook, until the test lets it go,
// and counts the frames that have been handled.
class HeldEndServer : public TestTaskServer {
public:
    void WaitUntilEnding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return m_ending; });
    }
    // The count covers all connections since the server was made, not just the frames that follow
    // this call. Like WaitUntilEnding, it blocks without a time limit.
    void WaitForFrames(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return m_frames >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is never reset, so the ends of later runs pass through ProcessStop without
        // being held.
        m_released = true;
        m_condition.notify_all();
    }

protected:
    void ProcessStop() override {
        TestTaskServer::ProcessStop();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ending = true;
        m_condition.notify_all();
        // Waiting gives up the mutex, which lets OnMessage go on counting and Release set its flag
        // while this thread is held. Without a call to Release the run would never end.
        m_condition.wait(lock, [&] { return m_released; });
    }
    void OnMessage(Kor::WebSocket::ConnectionHandle connection, Kor::WebSocket::MessagePointer message) override {
        // The base class handles the frame first and outside the lock, so a count of n means that
        // n frames have been dealt with, not merely received.
        TestTaskServer::OnMessage(std::move(connection), std::move(message));
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_frames;
        m_condition.notify_all();
    }

private:
    // Guards the two flags and the counter below. All waiters share one condition with different
    // predicates, hence notify_all: waking a single one could pick a waiter whose predicate is
    // still false.
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_ending = false;
    bool m_released = false;
    int m_frames = 0;
};

// A client that connects and sends its upload and task while the run of the last client ends
// is served by the next run: nothing it sent is dropped with the closed connection's work.
TEST(TaskServerReports, TasksSentWhileARunEndsAreServed) {
    HeldEndServer server;
    {
        WebSocketTestClient last(server.LocalPort());
        last.SendText(R"({"Task":{"Index":1,"Type":"Echo"}})");
        EXPECT_EQ(last.NextText(), R"({"Task":{"Index":1,"State":"Started","Type":"Echo"}})");
    }
    server.WaitUntilEnding();
    WebSocketTestClient next(server.LocalPort());
    next.SendText(R"({"Buffer":{"Index":0,"Size":2,"Task":{"Index":7}}})");
    next.SendBinary("ab");
    // A timeout of 0 leaves no time for a late upload: the two bytes must still be stored when the
    // task runs, so losing them would fail the task.
    next.SendText(R"({"Task":{"Index":7,"Input":{"timeout":0},"Type":"EchoBuffer"}})");
    // Four frames: the task of the last client, then the upload header, its bytes and the task of
    // this one. Releasing earlier could let the run end before they arrive, and the overlap would
    // go untested.
    server.WaitForFrames(4);
    server.Release();

    EXPECT_EQ(next.NextText(), R"({"Task":{"Index":7,"Input":{"timeout":0},"State":"Started","Type":"EchoBuffer"}})");
    // The header sent back carries the whole task with its input and state, not just the index
    // that the client gave; the bytes follow in a frame of their own.
    EXPECT_EQ(next.NextText(), R"({"Buffer":{"Index":0,"Size":2,"Task":{"Index":7,"Input":{"timeout":0},"State":"Started","Type":"EchoBuffer"}}})");
    EXPECT_EQ(next.Next().payload, "ab");
    EXPECT_EQ(next.NextText(),
              R"({"Task":{"Index":7,"Input":{"timeout":0},"Output":{"size":2},"State":"Completed","Type":"EchoBuffer"}})");
}

TEST(TaskServerReports, TaskListNamesTheConnectionOfEveryQueuedTask) {
    TestTaskServer server;
    WebSocketTestClient client(server.LocalPort());
    ASSERT_TRUE(WaitRunsWithEchoQueued(server, client));
    const auto list = server.TaskList();
    // Searching backwards from position 0 can only match at the very start. The text stops at the
    // colon because the client's port differs from run to run.
    EXPECT_TRUE(list.rfind("[::ffff:127.0.0.1]:", 0) == 0) << list;
    EXPECT_NE(list.find(R"( : {"Index":2,"Type":"Echo"})" "\n"), std::string::npos) << list;
    client.SendText(R"({"CancelAllTasks":1})");
}

} // namespace

namespace {

// The endpoint's I/O thread must be gone before the task server's queue, maps and mutexes are.
TEST(TaskServerReports, DestructionWhileAClientSendsStopsTheEndpointFirst) {
    // Held by pointer so that the server can be destroyed while the client is still connected.
    auto server = std::make_unique<TestTaskServer>();
    WebSocketTestClient client(server->LocalPort());
    ASSERT_TRUE(TestTaskServer::Eventually([&] { return server->ConnectionCount() == 1; }));
    for (int i = 0; i < 200; ++i) {
        client.SendText(R"({"Task":{"Index":)" + std::to_string(i) + R"(,"Type":"Echo"}})");
        // The header announces 2 bytes but only 1 follows, so uploads are still incomplete when
        // the server goes.
        client.SendText(R"({"Buffer":{"Index":0,"Size":2,"Task":{"Index":1}}})");
        client.SendBinary("x");
    }
    // Nothing waits for the 600 frames to be handled, so destruction can meet frames still coming
    // in and tasks still queued.
    server.reset();
    EXPECT_NE(client.WaitForClose(), 0);
}

} // namespace
