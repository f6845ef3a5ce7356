/*
 * Exercises the server's test scan tasks against real "Scan-N" folders in a temporary workspace.
 * Run wraps each request in a task and hands back its output, so the tests compare plain JSON. The
 * folders on disk are the state that the tasks share: AddTestScans creates them, and later tasks
 * in a test see what earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ProcessingServerFixture.h"

namespace {

using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using nlohmann::json;

class TestScanHandlersTest : public ::testing::Test {
protected:
    void AddTestScans(std::initializer_list<int> indexes) {
        for (const int index : indexes) {
            std::filesystem::create_directories(server.Workspace().TestScansDirectory() + "/Scan-" +
                                                std::to_string(index));
        }
    }

    // Runs the task as the server serves it and returns its output.
    json Run(const std::string& type, const json* input = nullptr) {
        Kor::WebSocket::Task task(1, type);
        if (input != nullptr) {
            task["Input"] = *input;
        }
        server.RunAsServed(connection, task);
        return task.value("Output", json());
    }

    // The server works inside this folder, so it is declared first: built before the server and
    // deleted after it.
    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::weak_ptr<void> connection;
};

TEST_F(TestScanHandlersTest, SynchronisingTakesTheLargerIndex) {
    const json noScans = 0;
    EXPECT_EQ(Run("SynchronizeTestScanIndex", &noScans), json::parse("[1, 1]"));

    AddTestScans({1, 2, 5});
    const struct {
        json input;
        json output;
    } cases[] = {{3, json::parse("[6, 6]")}, {9, json::parse("[6, 9]")}, {9.7, json::parse("[6, 9]")},
                 {true, json::parse("[6, 6]")}};
    // The first number is one above the highest folder index, the gap at 3 and 4 ignored; the
    // second is the larger of that and the input. 9.7 is cut to 9 and true counts as 1.
    for (const auto& row : cases) {
        EXPECT_EQ(Run("SynchronizeTestScanIndex", &row.input), row.output) << row.input;
    }
    EXPECT_EQ(server.AgreedTestScanIndex(), 6);
    const json text = "3";
    EXPECT_THROW(Run("SynchronizeTestScanIndex", &text), json::type_error);
    EXPECT_THROW(Run("SynchronizeTestScanIndex"), json::out_of_range);
}

TEST_F(TestScanHandlersTest, ListRemoveAndClear) {
    EXPECT_EQ(Run("TestScanNames"), json::array());
    AddTestScans({1, 2, 5});
    EXPECT_EQ(Run("TestScanIndexes"), json::parse("[1, 2, 5]"));
    EXPECT_EQ(Run("TestScanNames"), json::parse(R"([[1, "Scan-1"], [2, "Scan-2"], [5, "Scan-5"]])"));

    // The valid 1 comes before the text, so a removal that converted entries as it went would
    // already have deleted Scan-1.
    const json bad = json::parse(R"([1, "2"])");
    EXPECT_THROW(Run("RemoveTestScans", &bad), json::type_error);
    EXPECT_EQ(Run("TestScanIndexes"), json::parse("[1, 2, 5]")) << "nothing was removed";

    // The unknown 7 and the repeated 5 are passed over without an error.
    const json remove = json::parse("[5, 7, 5]");
    EXPECT_EQ(Run("RemoveTestScans", &remove), json::parse("[1, 2]"));

    EXPECT_EQ(Run("ClearTestScans"), json());
    EXPECT_EQ(Run("TestScanIndexes"), json::array());
    EXPECT_TRUE(std::filesystem::is_directory(server.Workspace().TestScansDirectory()));
}

} // namespace
