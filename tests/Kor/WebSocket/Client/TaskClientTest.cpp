/*
 * Runs TaskClient against a TestTaskServer and follows tasks through their whole life: numbering,
 * sending, progress, results, cancelling and loss of the connection. The client keeps a tracked
 * copy of each task and merges the server's updates into it, while the caller holds a copy that
 * the update and progress waits refresh. The waits leave a task tracked, but GetFinishedTask and
 * GetCompletedTask take it out once it has finished, so a later call for the same index throws.
 * Tests therefore do their waiting first and take the result last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Kor/WebSocket/TaskClient.h"
#include "Support/Patience.h"
#include "Support/TestTaskServer.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::TestTaskServer;
using Kor::Testing::ThrownMessage;
using Kor::WebSocket::Task;
using Kor::WebSocket::TaskClient;
using Kor::WebSocket::TaskState;
using nlohmann::json;

constexpr int longWait = Kor::Testing::patientMilliseconds;

class TaskClientTest : public testing::Test {
protected:
    TaskClientTest() { client.Connect("127.0.0.1", server.LocalPort()); }

    // Sends a task and returns a copy that has reached Started. It suits types that keep running,
    // such as "Wait": once a copy shows a finished state, the next WaitForUpdate throws.
    Task Started(const std::string& type) {
        auto task = client.SendTask(type);
        while (task.State() != TaskState::Started) {
            EXPECT_TRUE(client.WaitForUpdate(task, longWait));
        }
        return task;
    }

    // Declared before the client, so the client is destroyed first, while the server still exists.
    TestTaskServer server;
    TaskClient client;
};

TEST_F(TaskClientTest, NumbersTasksAndRefusesATrackedIndex) {
    EXPECT_EQ(client.SendTask("Echo"), Task(json{{"Index", 0}, {"Type", "Echo"}}));
    EXPECT_EQ(client.SendTask("Echo").Index(), 1);
    // Takes index 2 by hand, which is also the number the client would give out next.
    client.SendTask(Task(2, "Echo"));
    EXPECT_EQ(ThrownMessage([&] { client.SendTask("Other"); }), "Cannot create task with index 2 and type Other.");
    // The refused attempt used up number 2, so the next task sent by name gets 3 instead of
    // failing again.
    EXPECT_EQ(client.SendTask("Echo").Index(), 3);
    // The refused task was neither tracked nor sent: four tasks complete, one of them task 2.
    for (const int index : {0, 1, 2, 3}) {
        EXPECT_EQ(client.GetCompletedTask(Task(index, "Echo"), longWait).Type(), "Echo");
    }
    EXPECT_TRUE(client.Tasks().empty());
}

TEST_F(TaskClientTest, FinishedTasksCarryTheServersResult) {
    struct Case {
        const char* type;
        TaskState state;
        json output;
        const char* error;
    };
    const Case cases[] = {
        {"Echo", TaskState::Completed, nullptr, ""},
        {"Progress", TaskState::Completed, "done", ""},
        {"Fail", TaskState::Failed, nullptr, "The handler failed on purpose."},
        {"Nope", TaskState::Failed, nullptr, "Task type not found : Nope"},
    };
    for (const auto& [type, state, output, error] : cases) {
        auto sent = client.SendTask(type);
        const auto finished = client.GetFinishedTask(sent, longWait);
        EXPECT_EQ(finished.State(), state) << type;
        // value() gives null both for a missing Output and for one that is null, so the two need
        // not be told apart here.
        EXPECT_EQ(finished.value("Output", json()), output) << type;
        EXPECT_EQ(finished.Error(), error) << type;
        // The tracked copy keeps what the caller sent.
        EXPECT_EQ(finished.at("Index"), sent.at("Index"));
        EXPECT_EQ(finished.Type(), type);
    }
    const auto failing = client.SendTask("Fail");
    const auto message = ThrownMessage([&] { client.GetCompletedTask(failing, longWait); });
    // The keys appear in sorted order because the message holds the dumped JSON object.
    EXPECT_EQ(message, R"(Task did not complete : {"Error":"The handler failed on purpose.","Index":)" +
                           std::to_string(failing.Index()) + R"(,"State":"Failed","Type":"Fail"})");
}

TEST_F(TaskClientTest, InputTravelsAndOutputComesBack) {
    Task task(100, "Echo");
    task.SetInput(json{{"text", "Grüße"}, {"values", {1, 2, 3}}});
    client.SendTask(task);
    // "Echo" returns its input as output, so nested values and non-ASCII text must survive both
    // directions unchanged.
    EXPECT_EQ(client.GetCompletedTask(task, longWait).Output<json>(), task.at("Input"));
}

TEST_F(TaskClientTest, ProgressWaitsSeeEachChangeAndTheEnd) {
    auto task = client.SendTask("Progress");
    std::vector<json> seen;
    // Relies on the order of TaskState: values up to Started are unfinished, later ones are
    // finished.
    while (task.State() <= TaskState::Started) {
        ASSERT_TRUE(client.WaitForProgress(task, longWait));
        seen.push_back(task.value("Progress", json()));
    }
    ASSERT_FALSE(seen.empty());
    // Only the last entry is compared, because updates that arrive close together may be seen by a
    // single wait. It holds the final state of both progress records.
    EXPECT_EQ(seen.back(), json::parse(R"({"Other":{"current":1,"step":"other","total":1},
                                         "Progress":{"current":2,"step":"second","total":2}})"));
    EXPECT_EQ(task.State(), TaskState::Completed);
    // A task that reports no progress ends the wait by finishing.
    auto echo = client.SendTask("Echo");
    while (echo.State() <= TaskState::Started) {
        ASSERT_TRUE(client.WaitForProgress(echo, longWait));
        EXPECT_FALSE(echo.contains("Progress"));
    }
    // Waiting on a copy that is already finished is an error, not a time-out, so it throws even
    // with no time to wait.
    EXPECT_EQ(ThrownMessage([&] { client.WaitForProgress(echo, 0); }),
              "Cannot wait for progress update on finished task : " + echo.dump());
    EXPECT_EQ(ThrownMessage([&] { client.WaitForUpdate(echo, 0); }),
              "Cannot wait for update on finished task : " + echo.dump());
}

TEST_F(TaskClientTest, UpdateWaitsTimeOutOnASilentTask) {
    auto task = Started("Wait");
    const auto before = task;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.WaitForUpdate(task, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // A wait that times out must leave the caller's copy as it was.
    EXPECT_EQ(task, before);
    EXPECT_FALSE(client.WaitForTask(task, 0));
    EXPECT_FALSE(client.WaitForProgress(task, 0));
    client.CancelTask(task);
    // WaitForTask leaves the task tracked, which is why GetFinishedTask can still return it at
    // once.
    EXPECT_TRUE(client.WaitForTask(task, longWait));
    EXPECT_EQ(client.GetFinishedTask(task, 0).State(), TaskState::Cancelled);
}

TEST_F(TaskClientTest, GetFinishedTaskTimesOutThenReturnsThenForgets) {
    auto task = Started("Wait");
    EXPECT_EQ(ThrownMessage([&] { client.GetFinishedTask(task, 50); }), "Task timed out : " + task.dump());
    // The time-out did not remove the task, so its result can still be fetched later.
    EXPECT_EQ(client.Tasks().size(), 1u);
    client.CancelAllTasks();
    EXPECT_EQ(client.GetFinishedTask(task, longWait).State(), TaskState::Cancelled);
    // The successful call above took the task away, so its index is now as unknown as 99, which
    // was never used.
    EXPECT_EQ(ThrownMessage([&] { client.GetFinishedTask(task, 0); }),
              "Task index " + std::to_string(task.Index()) + " does not exist.");
    EXPECT_EQ(ThrownMessage([&] { client.WaitForTask(Task(99, "Echo"), 0); }), "Task index 99 does not exist.");
}

TEST_F(TaskClientTest, QueuedAndRunningTasksAreCancelled) {
    auto running = Started("Wait");
    const auto queued = client.SendTask("Echo");
    // The list holds one task that runs and one that waits behind it. Both must end as Cancelled,
    // so "Echo" must not get to run once "Wait" has stopped.
    client.CancelTasks({queued, running});
    EXPECT_EQ(client.GetFinishedTask(queued, longWait).State(), TaskState::Cancelled);
    EXPECT_EQ(client.GetFinishedTask(running, longWait).State(), TaskState::Cancelled);
}

TEST_F(TaskClientTest, ClosingMarksUnfinishedTasksDisconnected) {
    const auto completed = client.SendTask("Echo");
    // Makes sure this task has finished before the connection closes; otherwise it could end up
    // Disconnected like the others.
    ASSERT_TRUE(client.WaitForTask(completed, longWait));
    auto running = Started("Wait");
    Task neverSent(50, "Echo");
    // AddTask tracks the task without sending it, so no answer from the server could ever finish
    // it.
    client.AddTask(neverSent);
    client.Disconnect(1000, "");
    // The time-out is 0 because Disconnect must already have marked the tasks when it returns.
    EXPECT_TRUE(client.WaitForTask(running, 0));
    EXPECT_EQ(client.GetFinishedTask(completed, 0).State(), TaskState::Completed);
    EXPECT_EQ(client.GetFinishedTask(neverSent, 0).State(), TaskState::Disconnected);
    const auto message = ThrownMessage([&] { client.GetCompletedTask(running, 0); });
    EXPECT_EQ(message.rfind("Task did not complete : ", 0), 0u);
    EXPECT_NE(message.find(R"("State":"Disconnected")"), std::string::npos) << message;
    // The client connects again and keeps counting.
    client.Connect("127.0.0.1", server.LocalPort());
    const auto after = client.SendTask("Echo");
    // Index 50 was chosen by the caller and does not move the counter: "Echo" had 0 and "Wait" had
    // 1, so this task gets 2.
    EXPECT_EQ(after.Index(), running.Index() + 1);
    EXPECT_EQ(client.GetCompletedTask(after, longWait).State(), TaskState::Completed);
}

TEST_F(TaskClientTest, AServerThatGoesAwayDisconnectsItsTasks) {
    auto running = Started("Wait");
    // Closes the connection while the handler still runs.
    server.Shutdown();
    EXPECT_EQ(client.GetFinishedTask(running, longWait).State(), TaskState::Disconnected);
    // Polled, because the client may report the lost connection slightly later than it marks the
    // task.
    EXPECT_TRUE(TestTaskServer::Eventually([&] { return !client.IsConnected(); }));
    EXPECT_EQ(ThrownMessage([&] { client.SendTask("Echo"); }), "Client cannot send data: Bad Connection");
}

TEST_F(TaskClientTest, MessagesArriveInOrder) {
    for (int i = 0; i < 20; ++i) {
        Task task(i, "Message");
        task.SetInput(json{{"n", i}});
        client.SendTask(task);
    }
    // The tasks went out with n from 0 to 19, and the messages must be queued and handed out in
    // that same order.
    for (int i = 0; i < 20; ++i) {
        json message;
        ASSERT_TRUE(client.WaitForMessage(message, longWait));
        EXPECT_EQ(message, json({{"n", i}}));
    }
    json untouched = "kept";
    EXPECT_FALSE(client.WaitForMessage(untouched, 50));
    // A time-out must not touch the output argument.
    EXPECT_EQ(untouched, "kept");
}

} // namespace
