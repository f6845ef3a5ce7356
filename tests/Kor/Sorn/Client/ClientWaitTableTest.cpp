#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Support/PrivateNetwork.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

// The client's fixed waits are divided by this here: 5 s become 200 ms.
constexpr int timeDivisor = 25;

struct WaitCase {
    std::string method;
    // The task whose answer comes too late; for methods of two tasks, either of them.
    std::string delayedTask;
    int timeoutMilliseconds;
    std::function<void(Sorn::Client&)> call;
};

// Through an engine that relays every task to the test scanner, which answers the delayed task
// late: each method gives up after its own time-out and not before. The answer comes at three
// times the time-out, so that a method waiting for the next longer time-out of the table would
// receive it and pass instead of timing out.
TEST(ClientWaitTableTest, EachMethodGivesUpAfterItsOwnTimeout) {
    using Client = Sorn::Client;
    const WaitCase cases[] = {
        {"SetProject", "SetProject", 5000, [](Client& c) { c.SetProject({}); }},
        {"NewProject", "NewProject", 5000, [](Client& c) { c.NewProject("Late"); }},
        {"OpenProject", "OpenProject", 5000, [](Client& c) { c.OpenProject(1); }},
        {"CloseProject", "CloseProject", 5000, [](Client& c) { c.CloseProject(); }},
        {"ListProjects", "ListProjects", 5000, [](Client& c) { c.ListProjects(); }},
        {"RemoveProjects", "RemoveProjects", 5000, [](Client& c) { c.RemoveProjects({12345}); }},
        {"ClearProjects, its list", "ListProjects", 5000, [](Client& c) { c.ClearProjects(); }},
        {"ClearProjects, its removal", "RemoveProjects", 5000, [](Client& c) { c.ClearProjects(); }},
        {"ListProjectActions", "ListProjectActions", 5000, [](Client& c) { c.ListProjectActions(); }},
        {"UndoProjectActions", "UndoProjectActions", 60000, [](Client& c) { c.UndoProjectActions(); }},
        {"RedoProjectActions", "RedoProjectActions", 60000, [](Client& c) { c.RedoProjectActions(); }},
        {"ListScans", "ListScans", 5000, [](Client& c) { c.ListScans(); }},
        {"ListGroups", "ListGroups", 5000, [](Client& c) { c.ListGroups(); }},
        {"SetGroup", "SetGroup", 5000, [](Client& c) { c.SetGroup({}); }},
        {"NewGroup", "NewGroup", 5000, [](Client& c) { c.NewGroup(0, "Late"); }},
        {"MoveGroup", "MoveGroup", 5000, [](Client& c) { c.MoveGroup(1, 0); }},
        {"RemoveGroups", "RemoveGroups", 5000, [](Client& c) { c.RemoveGroups({1}); }},
        {"ClearGroups, its list", "ListGroups", 5000, [](Client& c) { c.ClearGroups(); }},
        {"ClearGroups, its removal", "RemoveGroups", 5000, [](Client& c) { c.ClearGroups(); }},
        {"ListSettings", "ListSettings", 5000, [](Client& c) { c.ListSettings(); }},
        {"ClearSettings", "ClearSettings", 5000, [](Client& c) { c.ClearSettings(); }},
    };
    InPrivateNetwork([&] {
        LinkedScanner linked(EngineProcess::Link::Passthrough, timeDivisor);
        auto& client = linked.client;
        client.NewProject("Waits");
        for (const auto& row : cases) {
            SCOPED_TRACE(row.method);
            const int timeout = row.timeoutMilliseconds / timeDivisor;
            client.Call("DelayNext", {{"type", row.delayedTask}, {"milliseconds", 3 * timeout}});

            const auto start = std::chrono::steady_clock::now();
            const auto error = ThrownMessage([&] { row.call(client); });
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

            EXPECT_EQ(error.rfind("Task timed out : ", 0), 0U) << error;
            EXPECT_NE(error.find("\"Type\":\"" + row.delayedTask + "\""), std::string::npos) << error;
            EXPECT_GE(elapsed.count(), timeout);
            // The late task stays tracked; it ends once the scanner gives it up.
            const auto late = client.Tasks();
            ASSERT_EQ(late.size(), 1U);
            client.CancelTask(late.front());
            EXPECT_EQ(client.GetFinishedTask(late.front(), 20000).State(), WebSocket::TaskState::Cancelled);
        }
    });
}

TEST(ClientWaitTableTest, RemoveFinishedTasksLeavesATaskThatIsStillRunning) {
    InPrivateNetwork([] {
        LinkedScanner linked(EngineProcess::Link::Scanner);
        auto& client = linked.client;
        const auto slow = client.Post("Slow", 600000);

        StreamCapture errors(std::cerr);
        client.RemoveFinishedTasks();
        EXPECT_EQ(client.Tasks().size(), 1U);
        EXPECT_EQ(errors.Text(), "");

        client.CancelTask(slow);
        ASSERT_TRUE(client.WaitForTask(slow, 20000));
        client.RemoveFinishedTasks();
        EXPECT_TRUE(client.Tasks().empty());
        EXPECT_EQ(errors.Text().rfind("Task did not complete : ", 0), 0U) << errors.Text();
        EXPECT_NE(errors.Text().find("\"State\":\"Cancelled\""), std::string::npos) << errors.Text();
    });
}

} // namespace
} // namespace Kor::Testing
