#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ProcessingServerFixture.h"

namespace {

using Kor::Testing::Call;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;
namespace fs = std::filesystem;

// Every task that takes an index or a count, sent numbers that no index or count can be. A value
// that kept only its low bits would name another project, test scan or group (2^32 + 1 is 1,
// 2^32 + 2 is 2), and a float beyond the integer range has no defined conversion at all.
class NumberRefusalTest : public ::testing::Test {
protected:
    // Projects 1 to 3 and test scans 1 and 2. The editing connection holds project 3 with two
    // steps to undo and one to redo; the other connection holds no project.
    NumberRefusalTest() {
        server.Start();
        editorClient = std::make_unique<WebSocketTestClient>(server.LocalPort());
        otherClient = std::make_unique<WebSocketTestClient>(server.LocalPort());
        for (const auto name : {"One", "Two", "Three"}) {
            Output(*editorClient, "NewProject", name);
        }
        for (int step = 0; step < 3; ++step) {
            Output(*editorClient, "NewGroup", json{{"parentIndex", 0}});
        }
        Output(*editorClient, "UndoProjectActions", 1);
        for (const int scan : {1, 2}) {
            fs::create_directories(server.Workspace().TestScansDirectory() + "/Scan-" + std::to_string(scan));
            Kor::Testing::WriteFileBytes(server.Workspace().TestScansDirectory() + "/Scan-" + std::to_string(scan) +
                                             "/scan.ply",
                                         "ply " + std::to_string(scan));
        }
    }

    json Output(WebSocketTestClient& client, const std::string& type, const json& input = json()) {
        const auto report = input.is_null() ? Call(client, ++index, type) : Call(client, ++index, type, input);
        EXPECT_EQ(report.at("State"), "Completed") << type << " " << report;
        return report.value("Output", json());
    }

    // What a wrongly read number could change: the stored projects and test scans, and what each
    // connection has open with its history. Reading it also proves that tasks are still served.
    struct State {
        std::map<std::string, std::string> files;
        json editorHistory;
        json editorGroups;
        json otherReport;
    };

    State Current() {
        State state;
        for (const auto& root : {server.Workspace().ProjectsDirectory(), server.Workspace().TestScansDirectory()}) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                state.files[entry.path().string()] =
                    entry.is_regular_file() ? Kor::Testing::ReadFileBytes(entry.path().string()) : "directory";
            }
        }
        state.editorHistory = Output(*editorClient, "ListProjectActions");
        state.editorGroups = Output(*editorClient, "ListGroups");
        auto report = Call(*otherClient, ++index, "ListGroups");
        report.erase("Index");
        state.otherReport = report;
        return state;
    }

    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::unique_ptr<WebSocketTestClient> editorClient;
    std::unique_ptr<WebSocketTestClient> otherClient;
    std::int64_t index = 0;
};

TEST_F(NumberRefusalTest, IndexesAndCountsOutsideTheirRangeAreRefusedAndChangeNothing) {
    struct Task {
        const char* type;
        bool onEditor;  // a task of the open project, else one of the workspace
        std::function<json(const json&)> input;
        // The input also names an existing project, test scan or group: a refusal must leave it,
        // while a request that is served may rightly remove it.
        bool namesExisting = false;
    };
    const auto plain = [](const json& n) { return n; };
    const std::vector<Task> tasks{
        {"OpenProject", false, plain},
        {"RemoveProjects", false, [](const json& n) { return json{n}; }},
        {"RemoveProjects", false, [](const json& n) { return json{2, n}; }, true},
        {"SetProject", false, [](const json& n) { return json{{"index", n}, {"name", "Renamed"}}; }},
        {"CopyProject", false, [](const json& n) { return json{{"index", n}, {"copyName", "Copy"}}; }},
        {"SynchronizeTestScanIndex", false, plain},
        {"RemoveTestScans", false, [](const json& n) { return json{n}; }},
        {"RemoveTestScans", false, [](const json& n) { return json{2, n}; }, true},
        {"SetGroup", true, [](const json& n) { return json{{"index", n}, {"name", "Renamed"}}; }},
        {"NewGroup", true, [](const json& n) { return json{{"parentIndex", n}}; }},
        {"MoveGroup", true, [](const json& n) { return json{n, 0}; }},
        {"MoveGroup", true, [](const json& n) { return json{1, n}; }},
        {"MoveGroup", true, [](const json& n) { return json{1, 0, n}; }, true},
        {"FlattenGroup", true, plain},
        {"SplitGroup", true, plain},
        {"TransformGroup", true, [](const json& n) { return json{{"index", n}, {"translation", {1, 2, 3}}}; }},
        {"RemoveGroups", true, [](const json& n) { return json{n}; }},
        {"RemoveGroups", true, [](const json& n) { return json{1, n}; }, true},
        {"UndoProjectActions", true, plain},
        {"RedoProjectActions", true, plain},
        {"ListProjectActions", true, plain},
    };
    // The value and what the error names; an empty text marks a value inside the range of a
    // signed index or count, which must change nothing but may be served (no project -1 exists,
    // a count below one steps nothing).
    const struct {
        json value;
        std::string error;
    } values[] = {
        {4294967297LL, "4294967297 is outside the range of a 32-bit signed integer"},
        {-1, ""},
        {1e20, "1e+20 is outside the range of a 32-bit signed integer"},
        {1e300, "1e+300 is outside the range of a 32-bit signed integer"},
        {"7", "must be number, but is string"},
    };

    const State before = Current();
    for (const auto& task : tasks) {
        for (const auto& value : values) {
            if (value.error.empty() && task.namesExisting) {
                continue;
            }
            const json input = task.input(value.value);
            const auto label = std::string(task.type) + " " + input.dump();
            auto report = Call(task.onEditor ? *editorClient : *otherClient, ++index, task.type, input);
            if (!value.error.empty()) {
                EXPECT_EQ(report.at("State"), "Failed") << label << ": " << report;
                EXPECT_NE(report.value("Error", "").find(value.error), std::string::npos) << label << ": " << report;
            }
            const State after = Current();
            EXPECT_EQ(after.files, before.files) << label;
            EXPECT_EQ(after.editorHistory, before.editorHistory) << label;
            EXPECT_EQ(after.editorGroups, before.editorGroups) << label;
            EXPECT_EQ(after.otherReport, before.otherReport) << label;
        }
    }
}

} // namespace
