/*
 * Holds the task table against the task names, the routes expected of a linked engine and the
 * functions the processing server registers, then checks over a real connection how handlers read
 * their arguments. The first tests only query the table and a server that is never started. The
 * last two start a server and walk a list of cases on one client, where the project left open or
 * closed by earlier tasks matters to later ones. Errors are compared by their beginning, which
 * tells at what step a handler gave up.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Kor/Sorn/Server/TaskTable.h"
#include "Kor/Sorn/SornTask.h"
#include "ProcessingServerFixture.h"

namespace {

using Kor::Sorn::SornTask::Name;
using Kor::Testing::Call;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using nlohmann::json;
namespace Table = Kor::Sorn::TaskTable;
namespace Task = Kor::Sorn::SornTask;

// Every task number that has a name.
std::vector<Task::Type> AllTasks() {
    // Counts up from 0 until Name throws, so the numbers must follow each other without a gap:
    // tasks behind a gap would not be found.
    std::vector<Task::Type> tasks;
    for (int number = 0;; ++number) {
        const auto type = static_cast<Task::Type>(number);
        try {
            Name(type);
        } catch (const std::out_of_range&) {
            return tasks;
        }
        tasks.push_back(type);
    }
}

TEST(TaskTableTest, EveryTaskHasExactlyOneRowFoundByItsName) {
    const auto tasks = AllTasks();
    // Together with the loop this proves a one-to-one match: the tasks find as many different rows
    // as there are tasks, and equal counts leave no row over for a duplicate or a stray.
    ASSERT_EQ(std::size(Table::rows), tasks.size());
    for (const auto type : tasks) {
        const auto* row = Table::Find(Name(type));
        // Ends the test before the null row would be read on the next line.
        ASSERT_NE(row, nullptr) << Name(type);
        EXPECT_EQ(row->type, type) << Name(type);
    }
    // The lookup is exact: a different case or a trailing blank is enough to miss "Merge".
    for (const std::string unknown : {"", "NoSuchTask", "merge", "Merge "}) {
        EXPECT_EQ(Table::Find(unknown), nullptr) << unknown;
    }
}

// Where an engine linked to a scanner sends a task.
TEST(TaskTableTest, RoutesOfALinkedEngine) {
    struct Case {
        const char* name;
        std::string task;
        bool passthrough;
        bool relayed;
    };
    const Case cases[] = {
        {"a processing task is the engine's", "Merge", false, false},
        {"an open project's step is the engine's", "SetGroup", false, false},
        {"an engine task is the engine's", "ListScannerProjects", false, false},
        {"the settings are the scanner's", "UpdateSettings", false, true},
        {"a settings task the engine has no handler for", "PopSettings", false, true},
        {"a device task is the scanner's", "SetExposure", false, true},
        {"a calibration is the scanner's", "CalibrateCameras", false, true},
        {"the link is the engine's", "ConnectScanner", false, false},
        {"passthrough relays a processing task", "Merge", true, true},
        {"passthrough relays an engine task", "StorageInfo", true, true},
        {"passthrough keeps the link", "GetScannerStatus", true, false},
        {"an unknown task goes to the scanner", "NoSuchTask", false, true},
    };
    // The same task may appear with both settings: "Merge" stays with the engine when passthrough
    // is off and is relayed when it is on, while "GetScannerStatus" stays even then.
    for (const auto& c : cases) {
        EXPECT_EQ(Table::Relayed(c.task, c.passthrough), c.relayed) << c.name;
    }
    // Relayed answers only yes or no, so these two pin the route itself, including the one that a
    // name without a row falls back to.
    EXPECT_EQ(Table::RouteOf("RestoreFactoryCalibration"), Table::Route::Calibration);
    EXPECT_EQ(Table::RouteOf("NoSuchTask"), Table::Route::Relayed);
}

TEST(TaskTableTest, TheProcessingServerServesTheRowsItOwns) {
    TemporaryDirectory directory;
    TestProcessingServer server(directory / "Workspace");
    std::set<std::string> served;
    for (const auto& entry : server.ProcessingTaskFunctions()) {
        served.insert(entry.first);
    }
    // Comparing whole sets catches both directions: a function whose row has another owner, and an
    // owned row that no function serves. The server need not be started for this.
    EXPECT_EQ(served, Table::Names([](const Table::Row& row) {
                  return row.owner == Table::Owner::Processing || row.owner == Table::Owner::OpenProject;
              }));
}

// A handler is given what it asks for in the order of its parameters: a request is not refused
// before the open project or an upload it waits for, nor read after them when it comes first.
TEST(TaskTableTest, HandlersTakeTheirArgumentsInOrder) {
    const std::string noProject = "No project is open.";
    // The JSON library's own messages tell how a handler read its input: 302 comes from converting
    // a value of the wrong type, 304 from calling at() on something that is not an object.
    const std::string notAnObject = "[json.exception.type_error.302] type must be object, but is ";
    const std::string noKeyedLookup = "[json.exception.type_error.304] cannot use at() with ";
    struct Case {
        const char* name;
        std::string task;
        json input;
        bool projectOpen;
        std::string error; // the start of the task's error
    };
    // The inputs have the wrong type, and in all rows but one no project is open either, so two
    // errors are possible and the reported one shows which check ran first. For "Export" that is
    // the missing project, for "ExportMerge" the input. The second "Import" row has a project but
    // sends no buffer, so it times out before its input is looked at.
    const Case cases[] = {
        {"Export asks for the open project first", "Export", json("all"), false, noProject},
        {"ExportMerge reads its request first", "ExportMerge", json("all"), false, notAnObject + "string"},
        {"HeatMap reads its request first", "HeatMap", json(1), false, notAnObject + "number"},
        {"Merge reads its request first", "Merge", json::array(), false, notAnObject + "array"},
        {"Align reads its request first", "Align", json::array(), false, noKeyedLookup + "array"},
        {"Smooth asks for the open project first", "Smooth", json("all"), false, noProject},
        {"RemoveVertices asks for the open project first", "RemoveVertices", json("all"), false, noProject},
        {"Import asks for the open project first", "Import", json("all"), false, noProject},
        {"Import waits for its upload before reading its request", "Import", json("all"), true,
         "Data transfer timeout for task buffer 0"},
        {"SetGroup asks for the open project first", "SetGroup", json("all"), false, noProject},
    };
    TemporaryDirectory directory;
    TestProcessingServer server(directory / "Workspace", 200);
    server.Start();
    WebSocketTestClient client(server.LocalPort());
    std::int64_t index = 0;
    for (const auto& c : cases) {
        if (c.projectOpen) {
            ASSERT_EQ(Call(client, ++index, "NewProject", json("Order")).at("State"), "Completed") << c.name;
        } else {
            // Completes even with nothing open, as in the first row on a fresh server, so it can
            // run before any row that needs no project.
            ASSERT_EQ(Call(client, ++index, "CloseProject").at("State"), "Completed") << c.name;
        }
        const auto report = Call(client, ++index, c.task, c.input);
        EXPECT_EQ(report.at("State"), "Failed") << c.name;
        // Searching backwards from position 0 can match only at the start, so the rest of the
        // message is free. A report without an error reads as "" and fails here.
        EXPECT_EQ(report.value("Error", "").rfind(c.error, 0), 0U) << c.name << ": " << report.value("Error", "");
    }
}

// The open project's steps take the inputs they name on the wire: one that may be left out is,
// and a refused one changes nothing.
TEST(TaskTableTest, OpenProjectStepsTakeTheInputsTheyName) {
    const std::string typeError = "[json.exception.type_error.302] type must be number, but is string";
    struct Case {
        const char* name;
        std::string task;
        // Without a value the task is called with no input at all, which is not the same as
        // passing a JSON null.
        std::optional<json> input;
        std::string error; // the start of the task's error; empty for a task that completes
    };
    // The rows build on each other, so their order matters. The undoable actions number 1, 2, 2,
    // 1, 1 and 2 after the six rows: the two refused ones leave the count as it was, which the
    // totals below rely on.
    const Case cases[] = {
        {"a group without a request", "NewGroup", std::nullopt, ""},
        {"a named group", "NewGroup", json{{"baseName", "Second "}}, ""},
        {"an undo count that is no number", "UndoProjectActions", json("two"), typeError},
        {"one step undone without a count", "UndoProjectActions", std::nullopt, ""},
        {"a group index that is no number", "FlattenGroup", json("1"), typeError},
        {"a list of group indexes", "RemoveGroups", json::array({1}), ""},
    };
    TemporaryDirectory directory;
    TestProcessingServer server(directory / "Workspace");
    server.Start();
    WebSocketTestClient client(server.LocalPort());
    std::int64_t index = 0;
    ASSERT_EQ(Call(client, ++index, "NewProject", json("Steps")).at("State"), "Completed");
    for (const auto& c : cases) {
        const auto report = c.input ? Call(client, ++index, c.task, *c.input) : Call(client, ++index, c.task);
        EXPECT_EQ(report.at("State"), c.error.empty() ? "Completed" : "Failed") << c.name << ": " << report;
        // An empty expectation is the start of any text, so for a task that should complete the
        // State above decides.
        EXPECT_EQ(report.value("Error", "").rfind(c.error, 0), 0U) << c.name << ": " << report.value("Error", "");
    }
    // The first group and the removal are undoable; the removal dropped the undone group's redo.
    const auto all = Call(client, ++index, "ListProjectActions");
    EXPECT_EQ(all.at("Output").at("undo").size(), 2U) << all;
    EXPECT_FALSE(all.at("Output").contains("redo")) << all;
    // The input limits the list to the newest actions: of the two that can be undone, one comes
    // back.
    const auto newest = Call(client, ++index, "ListProjectActions", json(1));
    EXPECT_EQ(newest.at("Output").at("undo").size(), 1U) << newest;
}

} // namespace
