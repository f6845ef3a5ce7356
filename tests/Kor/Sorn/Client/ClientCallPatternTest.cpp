/*
 * Checks, against a running engine, which index each client task gets and what clearing finished
 * tasks prints and keeps. The tests send tasks through the wrapped calls and through Post, then
 * read the indexes, the text on std::cerr and the list of tasks left.
 */
#include <string>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Support/Patience.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

using ClientCallPatternTest = EngineClientTest;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ClientCallPatternTest, TasksAreNumberedFromZeroWhateverTheMethodAndItsOutcome) {
    // Opening a project that does not exist fails on the server.
    const auto failure = ThrownMessage([&] { client.OpenProject(42); });
    EXPECT_EQ(failure.rfind("Task did not complete : ", 0), 0U) << failure;
    EXPECT_NE(failure.find("\"Index\":0"), std::string::npos) << failure;
    EXPECT_NE(failure.find("\"Type\":\"OpenProject\""), std::string::npos) << failure;

    client.ListProjects();
    client.ClearProjects();  // two tasks
    // OpenProject took index 0 although it failed, ListProjects took 1 and ClearProjects 2 and 3,
    // so the next task is 4.
    EXPECT_EQ(client.Call("ListProjects").Index(), 4);
    EXPECT_EQ(client.SendTask("ListProjects").Index(), 5);
}

TEST_F(ClientCallPatternTest, RemoveFinishedTasksReportsEachFailedTaskOnceAndKeepsTheCalibration) {
    const auto completed = client.Post("ListProjects");
    const auto failed = client.Post("NoSuchTask");
    const auto kept = client.Post("AlsoNoSuchTask");
    client.KeepAsCameraCalibration(kept);
    // All three must have finished before the removal, or the report and the tasks left would
    // depend on timing.
    for (const auto& task : {completed, failed, kept}) {
        ASSERT_TRUE(client.WaitForTask(task, patientMilliseconds));
    }

    std::string report;
    {
        StreamCapture errors(std::cerr);
        client.RemoveFinishedTasks();
        // The second pass must add nothing, because the failed task was already reported and
        // dropped by the first.
        client.RemoveFinishedTasks();
        report = errors.Text();
    }

    EXPECT_EQ(Count(report, "Task did not complete : "), 1U) << report;
    EXPECT_EQ(report.rfind("Task did not complete : {", 0), 0U) << report;
    EXPECT_NE(report.find("\"Type\":\"NoSuchTask\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"State\":\"Failed\""), std::string::npos) << report;
    EXPECT_EQ(report.back(), '\n');
    const auto left = client.Tasks();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left.front().Index(), kept.Index());
}

} // namespace
} // namespace Kor::Testing
