#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "ProcessingServerFixture.h"
#include "Support/FileFaults.h"
#include "Support/MergeResult.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Calls = FileFaults::Calls;

// A task as the client sends it: its input (none when null) and the buffers that follow it.
struct Request {
    std::string type;
    json input;
    std::vector<std::string> buffers;
};

std::string Payload(const std::vector<std::uint32_t>& vertices) {
    std::string bytes(4 * vertices.size(), '\0');
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

// The bytes of a mesh file of a unit box.
const std::string& BoxFile() {
    static const std::string bytes = [] {
        TemporaryDirectory directory;
        const auto path = directory / "Box.ply";
        Geometry::Mesh(*open3d::geometry::TriangleMesh::CreateBox(1, 1, 1)).Write(path, true, true, true, true);
        return ReadFileBytes(path);
    }();
    return bytes;
}

// Stands for BoxFile() among the buffers of a request.
const std::string boxUpload = "the box's mesh file";

const Request renameGroup{"SetGroup", {{"index", 1}, {"name", "Front"}}, {}};
const Request smoothAll{"Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}}, {}};
// Empties scan 1, whose group leaves the project, and cuts one corner off scan 2.
const Request cutScans{"RemoveVertices", {{"scans", {1, 2}}}, {Payload({0, 1, 2, 3, 4, 5, 6, 7}), Payload({0})}};
const Request undoThree{"UndoProjectActions", 3, {}};
const Request redoThree{"RedoProjectActions", 3, {}};
const Request copyProject{"CopyProject", {{"index", 1}}, {}};
const Request removeBoth{"RemoveProjects", {1, 2}, {}};

std::uint64_t Hash(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Random group colours, dates and the sizes that follow from them differ between two runs of
// the same task; everything else must not.
void StripRunDetails(json& value) {
    if (value.is_object()) {
        for (const char* key : {"color", "modified", "size"}) {
            value.erase(key);
        }
    }
    if (value.is_structured()) {
        for (auto& item : value) {
            StripRunDetails(item);
        }
    }
}

// What a client and the disk show of a workspace: the open project, its history and the project
// list as the tasks report them, and every file below the root with its size and contents.
struct State {
    std::map<std::string, std::string> memory;
    std::map<std::string, std::string> disk;
};

bool operator==(const State& a, const State& b) {
    return a.memory == b.memory && a.disk == b.disk;
}

std::ostream& operator<<(std::ostream& out, const State& state) {
    for (const auto& [name, value] : state.memory) {
        out << "\n  " << name << ": " << value;
    }
    for (const auto& [path, value] : state.disk) {
        out << "\n  " << path << " " << value;
    }
    return out;
}

// A served workspace whose project 1 holds two box scans, a heat map with cached results and a
// merge result, open on the client's connection, with the setup's tasks done.
class Scenario {
public:
    explicit Scenario(const std::vector<Request>& setup) {
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
        auto& workspace = server.Workspace();
        Sorn::Project project(1, "Sample");
        std::vector<Sorn::Merge::Scan> scans;
        for (const std::int32_t scan : {1, 2}) {
            fs::create_directories(workspace.ScanDirectory(1, scan));
            WriteFileBytes(workspace.ScanFilename(1, scan), BoxFile());
            project.NewScan(0, scan, "", true, false, {});
            scans.push_back({workspace.ScanFilename(1, scan), {0, 0, 0}, {0, 0, 0}, {}});
        }
        for (auto& group : project.groups.groups) {
            group.color = {0.5f, 0.25f, 1, 1};
        }
        workspace.SaveProject(project);
        fs::create_directories(workspace.ProjectHeatMapDirectory(1));
        WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Source.ply", BoxFile());
        WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Distances.bin", std::string(32, '\7'));
        Require(Send({"OpenProject", 1, {}}));
        WriteMergeResult(workspace.ProjectMergeDirectory(1), scans, Sorn::Merge::textured);
        for (const auto& request : setup) {
            Require(Send(request));
        }
    }

    // The final report of the task, its index left out. The task under test takes the same index
    // in every scenario, as the history records it.
    json Send(const Request& request, std::int64_t taskIndex = 0) {
        json task{{"Index", taskIndex > 0 ? taskIndex : ++index}, {"Type", request.type}};
        if (!request.input.is_null()) {
            task["Input"] = request.input;
        }
        client->SendText(json{{"Task", task}}.dump());
        for (std::size_t i = 0; i < request.buffers.size(); ++i) {
            const auto& bytes = request.buffers[i] == boxUpload ? BoxFile() : request.buffers[i];
            client->SendText(json{{"Buffer", {{"Index", i}, {"Size", bytes.size()}, {"Task", task}}}}.dump());
            client->SendBinary(bytes);
        }
        auto report = ReportsUntilFinal(*client).back();
        report.erase("Index");
        return report;
    }

    // With the root written as <root>, so that two scenarios compare.
    std::string Text(json value, bool strip) const {
        if (strip) {
            StripRunDetails(value);
        }
        std::string text = value.dump();
        Replace(text, directory.Path().string(), "<root>");
        return text;
    }

    State Now(bool strip = false) {
        State state;
        state.memory["open"] = Text(Send({"OpenProject", 1, {}}), strip);
        state.memory["actions"] = Text(Send({"ListProjectActions", json(), {}}), strip);
        state.memory["projects"] = Text(Send({"ListProjects", json(), {}}), strip);
        const auto root = server.Workspace().WorkspaceDirectory();
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto path = fs::relative(entry.path(), root).string();
            if (!entry.is_regular_file()) {
                state.disk[path] = entry.is_directory() ? "folder" : "other";
                continue;
            }
            std::string bytes = ReadFileBytes(entry.path());
            if (strip && entry.path().extension() == ".json") {
                bytes = Text(json::parse(bytes), true);
            }
            state.disk[path] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(Hash(bytes));
        }
        return state;
    }

private:
    static void Require(const json& report) {
        if (report.at("State") != "Completed") {
            throw std::runtime_error("A task of the setup did not complete: " + report.dump());
        }
    }

    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::unique_ptr<WebSocketTestClient> client;
    std::int64_t index = 0;
};

// Everything outside the temporary directory, where a removal may leave what it could not delete.
State OutsideTemporary(State state) {
    for (auto entry = state.disk.begin(); entry != state.disk.end();) {
        entry = entry->first.rfind("Temporary", 0) == 0 ? state.disk.erase(entry) : std::next(entry);
    }
    return state;
}

constexpr std::int64_t testedIndex = 1000;

enum class Sweep { EveryCall, LastCall };
enum class Outcome { Fails, Completes };

struct Case {
    std::string name;
    std::vector<Request> setup;
    Request request;
    Calls calls;
    int error;
    bool lasting; // every call from the failing one on fails, as on a full disk
    Sweep sweep;
    Outcome outcome; // Completes: the faults strike only once the change stands
};

void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

class FailedTaskChangesNothingTest : public ::testing::TestWithParam<Case> {};

// For each call of the kind that the task makes, a fresh scenario runs the task with that call
// failing. A task that fails changes nothing, in memory or on disk, and names the cause; run
// again once the fault is gone, it does what the same task does where nothing failed.
TEST_P(FailedTaskChangesNothingTest, AndTheTaskDoesWhatItSaysOnceTheFaultIsGone) {
    const Case& row = GetParam();
    Scenario reference(row.setup);
    json expected;
    std::int64_t calls = 0;
    {
        ArmedFileFaults counting(row.calls, row.error, -1, false);
        expected = reference.Send(row.request, testedIndex);
        calls = FileFaults::Count();
    }
    ASSERT_EQ(expected.at("State"), "Completed") << expected;
    ASSERT_GT(calls, 0) << "the task makes no call that the fault can strike";
    const State done = reference.Now(true);
    const auto expectedText = reference.Text(expected, true);

    for (std::int64_t from = row.sweep == Sweep::LastCall ? calls - 1 : 0; from < calls; ++from) {
        SCOPED_TRACE("call " + std::to_string(from) + " of " + std::to_string(calls) + " fails");
        Scenario scenario(row.setup);
        const State before = scenario.Now();
        json report;
        {
            ArmedFileFaults faults(row.calls, row.error, from, row.lasting);
            report = scenario.Send(row.request, testedIndex);
        }
        if (row.outcome == Outcome::Completes) {
            ASSERT_EQ(report.at("State"), "Completed") << report;
            EXPECT_EQ(scenario.Text(report, true), expectedText);
            EXPECT_EQ(OutsideTemporary(scenario.Now(true)), OutsideTemporary(done));
            continue;
        }
        ASSERT_EQ(report.at("State"), "Failed") << report;
        EXPECT_NE(report.at("Error").get<std::string>().find(std::strerror(row.error)), std::string::npos) << report;
        EXPECT_EQ(scenario.Now(), before);

        const auto retried = scenario.Send(row.request, testedIndex);
        EXPECT_EQ(scenario.Text(retried, true), expectedText);
        EXPECT_EQ(scenario.Now(true), done);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, FailedTaskChangesNothingTest,
    ::testing::Values(Case{"UndoOfARenameASmoothingAndACutOnAFullDisk",
                           {renameGroup, smoothAll, cutScans},
                           undoThree,
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"UndoOfThemWithOneRenameRefused",
                           {renameGroup, smoothAll, cutScans},
                           undoThree,
                           Calls::Renames,
                           EROFS,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RedoOfThemOnAFullDisk",
                           {renameGroup, smoothAll, cutScans, undoThree},
                           redoThree,
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RedoOfThemWithOneRenameRefused",
                           {renameGroup, smoothAll, cutScans, undoThree},
                           redoThree,
                           Calls::Renames,
                           EROFS,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"SetProjectRenamingTheOpenProjectOnAFullDisk",
                           {renameGroup},
                           {"SetProject", {{"name", "Renamed"}}, {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"SetProjectRenamingTheOpenProjectOnAReadOnlyFileSystem",
                           {renameGroup},
                           {"SetProject", {{"name", "Renamed"}}, {}},
                           Calls::Renames,
                           EROFS,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"NewGroupOnAFullDisk",
                           {renameGroup},
                           {"NewGroup", {{"baseName", "Extra"}}, {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"CopyGroupsOnAFullDisk",
                           {renameGroup},
                           {"CopyGroups", {{"sourceIndexes", {2}}}, {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      // The importer reports a mesh that it cannot write as ignored, so only the save can fail it.
                      Case{"ImportWhoseProjectCannotBeSaved",
                           {renameGroup},
                           {"Import", {{"name", "Part"}}, {boxUpload}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::LastCall,
                           Outcome::Fails},
                      Case{"AddMergeToProjectOnAFullDisk",
                           {renameGroup},
                           {"AddMergeToProject", json(), {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RemoveVerticesEmptyingAScanOnAFullDisk",
                           {renameGroup},
                           cutScans,
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"SmoothWithOneRenameRefused",
                           {renameGroup},
                           smoothAll,
                           Calls::Renames,
                           EROFS,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RemoveProjectsOfTheOpenOneAndACopyWithOneMoveRefused",
                           {renameGroup, copyProject},
                           removeBoth,
                           Calls::Renames,
                           EACCES,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RemoveProjectsOfTheOpenOneAndACopyWithDeletingRefused",
                           {renameGroup, copyProject},
                           removeBoth,
                           Calls::Removes,
                           EACCES,
                           true,
                           Sweep::EveryCall,
                           Outcome::Completes}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
