#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "ProcessingServerFixture.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// What a malformed input leads to.
enum class Outcome {
    Failed,     // the task fails with an error that starts with the row's text
    Completed,  // the task does what it does without that input
};

struct Row {
    std::string task;
    std::string name;
    std::optional<json> input;  // none: the task has no "Input"
    Outcome outcome;
    std::string error;
    bool upload = false;  // a small mesh file goes along as buffer 0
};

// Nested arrays of the depth, written out directly: the JSON library writes and destroys deep
// values recursively.
std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string missingInput = "[json.exception.out_of_range.403] key 'Input' not found";
const std::string notAnObject = "[json.exception.type_error.302] type must be object, but is ";
// A request with required members is looked up key by key, which refuses what is no object.
const std::string noKeyedLookup = "[json.exception.type_error.304] cannot use at() with ";
const std::string outOfRange = "[json.exception.out_of_range.406] ";
const std::string badEnum = "Invalid enum value: ";

// For each task: "Input" missing, of the wrong kind, nested as deep as the protocol lets
// through, with numbers out of range and with an enumeration string outside its table. Tasks
// that take an upload get one, so that each row reaches the reading of its input.
std::vector<Row> Rows() {
    const json deep = json::parse(NestedArrays(200));
    return {
        {"Merge", "no input", std::nullopt, Outcome::Failed, missingInput},
        {"Merge", "a text", json("all"), Outcome::Failed, notAnObject},
        {"Merge", "deep arrays", deep, Outcome::Failed, notAnObject},
        {"Merge", "a group index beyond 32 bits", json{{"selection", {{"groups", {int64Max}}}}}, Outcome::Failed,
         outOfRange},
        {"Merge", "a voxel size beyond a float", json{{"remesh", {{"voxelSize", 1e300}}}}, Outcome::Failed, outOfRange},
        {"Merge", "a negative group", json{{"selection", {{"groups", {-1}}}}}, Outcome::Failed,
         "Cannot find group with index -1."},
        {"Merge", "an unknown quality", json{{"remesh", {{"quality", "Ultra"}}}}, Outcome::Failed, badEnum},

        {"Align", "no input", std::nullopt, Outcome::Failed, missingInput},
        {"Align", "an array", json{1, 2}, Outcome::Failed, noKeyedLookup + "array"},
        {"Align", "an empty array", json::array(), Outcome::Failed, noKeyedLookup + "array"},
        {"Align", "null", json(), Outcome::Failed, noKeyedLookup + "null"},
        {"Align", "deep arrays", deep, Outcome::Failed, noKeyedLookup + "array"},
        {"Align", "a negative source", json{{"source", -1}, {"target", 2}}, Outcome::Failed,
         "Cannot align scans.  The source and target group indexes must be positive."},
        {"Align", "a source beyond 32 bits", json{{"source", int64Max}, {"target", 2}}, Outcome::Failed, outOfRange},
        {"Align", "a match distance beyond a float",
         json{{"source", 1}, {"target", 2}, {"fine", {{"method", "ICP"}, {"icp", {{"matchDistance", 1e300}}}}}},
         Outcome::Failed, outOfRange},
        {"Align", "an unknown method", json{{"source", 1}, {"target", 2}, {"rough", {{"method", "Magic"}}}},
         Outcome::Failed, badEnum},

        {"BoundingBox", "no input", std::nullopt, Outcome::Failed, missingInput},
        {"BoundingBox", "a number", json(1e300), Outcome::Failed, noKeyedLookup + "number"},
        {"BoundingBox", "deep arrays", deep, Outcome::Failed, noKeyedLookup + "array"},
        {"BoundingBox", "a group beyond 32 bits", json{{"selection", {{"groups", {int64Max}}}}, {"axisAligned", true}},
         Outcome::Failed, outOfRange},
        {"BoundingBox", "a negative group", json{{"selection", {{"groups", {-1}}}}, {"axisAligned", true}},
         Outcome::Failed, "Cannot find group with index -1."},
        {"BoundingBox", "an unknown mode", json{{"selection", {{"mode", "some"}}}, {"axisAligned", true}},
         Outcome::Failed, badEnum},

        {"Smooth", "no input", std::nullopt, Outcome::Failed, missingInput},
        {"Smooth", "a text", json("all"), Outcome::Failed, notAnObject},
        {"Smooth", "deep arrays", deep, Outcome::Failed, notAnObject},
        {"Smooth", "a lambda beyond a float", json{{"taubin", {{"lambda", 1e300}}}}, Outcome::Failed, outOfRange},
        {"Smooth", "iterations beyond 32 bits", json{{"taubin", {{"iterations", int64Max}}}}, Outcome::Failed,
         outOfRange},
        // Iterations are kept within 1 to 30.
        {"Smooth", "negative iterations", json{{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", -1}}}},
         Outcome::Completed, ""},
        {"Smooth", "an unknown mode", json{{"selection", {{"mode", "some"}}}}, Outcome::Failed, badEnum},

        {"CopyGroups", "no input", std::nullopt, Outcome::Failed, missingInput},
        {"CopyGroups", "an array", json{1}, Outcome::Failed, notAnObject},
        {"CopyGroups", "deep arrays", deep, Outcome::Failed, notAnObject},
        {"CopyGroups", "a source beyond 32 bits", json{{"sourceIndexes", {int64Max}}}, Outcome::Failed, outOfRange},
        // A group that does not exist is named, and nothing is copied, not even the groups before it.
        {"CopyGroups", "a negative source", json{{"sourceIndexes", {-1}}}, Outcome::Failed,
         "Cannot find group with index -1."},
        {"CopyGroups", "a source after the last group", json{{"sourceIndexes", {1, 99999}}}, Outcome::Failed,
         "Cannot find group with index 99999."},
        {"CopyGroups", "the largest source", json{{"sourceIndexes", {2147483647}}}, Outcome::Failed,
         "Cannot find group with index 2147483647."},
        {"CopyGroups", "a position of 1e300", json{{"sourceIndexes", {1}}, {"childPosition", 1e300}}, Outcome::Failed,
         "[json.exception."},

        // Without a list there is nothing to remove; unknown scans are skipped one by one.
        {"RemoveVertices", "no input", std::nullopt, Outcome::Completed, ""},
        {"RemoveVertices", "a text", json("1"), Outcome::Failed, notAnObject},
        {"RemoveVertices", "deep arrays", deep, Outcome::Failed, notAnObject},
        {"RemoveVertices", "a scan beyond 32 bits", json{{"scans", {int64Max}}}, Outcome::Failed, outOfRange},
        {"RemoveVertices", "a scan of 1e300", json{{"scans", {1e300}}}, Outcome::Failed, "[json.exception."},
        {"RemoveVertices", "a negative scan", json{{"scans", {-1}}}, Outcome::Completed, ""},

        // Without a request the upload is imported with the defaults.
        {"Import", "no input", std::nullopt, Outcome::Completed, "", true},
        // Null is the request with every member unset.
        {"Import", "null", json(), Outcome::Completed, "", true},
        {"Import", "a text", json("mesh"), Outcome::Failed, notAnObject, true},
        {"Import", "deep arrays", deep, Outcome::Failed, notAnObject, true},
        {"Import", "a negative scale", json{{"scale", -1}}, Outcome::Failed,
         "Cannot import scans.  The scale must be a positive number.", true},
        {"Import", "a group index beyond 32 bits", json{{"groupIndex", int64Max}}, Outcome::Failed, outOfRange, true},
        // Every corner becomes infinite, so the model is reported as empty and nothing is added.
        {"Import", "a scale of 1e300", json{{"scale", 1e300}}, Outcome::Completed, "", true},
        {"Import", "an unknown unit", json{{"unit", "Furlong"}}, Outcome::Failed, badEnum, true},
    };
}

// The names of the tasks in the table, each once.
std::vector<std::string> TaskNames() {
    std::vector<std::string> names;
    for (const auto& row : Rows()) {
        if (names.empty() || names.back() != row.task) {
            names.push_back(row.task);
        }
    }
    return names;
}

// Every file below the folder with its bytes.
std::map<std::string, std::string> Files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            Sorn::ReadBinary(entry.path().string(), files[entry.path().string()]);
        }
    }
    return files;
}

// Project 1 with two box scans, open on the client.
class HandlerInputTest : public ServedClientTest {
protected:
    HandlerInputTest() {
        Sorn::Project project(1, "Inputs");
        const auto box = open3d::geometry::TriangleMesh::CreateBox(1, 2, 3);
        for (std::int32_t scan = 1; scan <= 2; ++scan) {
            fs::create_directories(server.Workspace().ScanDirectory(1, scan));
            Geometry::Mesh(*box).Write(server.Workspace().ScanFilename(1, scan), true, true, true, true);
            project.NewScan(0, scan, "", true, false, {});
        }
        server.Workspace().SaveProject(project);
        EXPECT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
        const std::string upload = directory / "upload.ply";
        Geometry::Mesh(*box).Write(upload, true, true, true, true);
        Sorn::ReadBinary(upload, mesh);
    }

    // The final report of the row's task.
    json Run(const Row& row) {
        json task{{"Index", ++index}, {"Type", row.task}};
        if (row.input) {
            task["Input"] = *row.input;
        }
        client.SendText(json{{"Task", task}}.dump());
        if (row.upload) {
            client.SendText(json{{"Buffer", {{"Index", 0}, {"Size", mesh.size()}, {"Task", task}}}}.dump());
            client.SendBinary(mesh);
        }
        return ReportsUntilFinal(client).back();
    }

    void ExpectStillServing(const std::string& name) {
        const auto info = Call(client, ++index, "GetProtocolInfo");
        EXPECT_EQ(info.at("Output").dump(), R"({"capabilities":["scanCaptureStreaming"],"version":1})") << name;
    }

    std::map<std::string, std::string> ProjectFiles() {
        auto files = Files(server.Workspace().ProjectDirectory(1));
        files.merge(Files(server.Workspace().TemporaryProjectDirectory(1)));
        return files;
    }

    std::string mesh;
};

TEST_F(HandlerInputTest, MalformedInputsFailTheirTaskBeforeAnythingChanges) {
    for (const auto& row : Rows()) {
        const std::string name = row.task + " with " + row.name;
        SCOPED_TRACE(name);
        const auto before = ProjectFiles();
        const auto report = Run(row);
        if (row.outcome == Outcome::Completed) {
            EXPECT_EQ(report.at("State"), "Completed") << report;
        } else {
            EXPECT_EQ(report.at("State"), "Failed") << report;
            EXPECT_EQ(report.value("Error", "").rfind(row.error, 0), 0U) << report;
            EXPECT_EQ(ProjectFiles(), before) << "A refused input changed the project.";
        }
        ExpectStillServing(name);
    }
}

// A frame nested deeper than the protocol allows is refused before it becomes a task, so no
// handler ever reads it; the connection goes on being served.
TEST_F(HandlerInputTest, AHundredThousandNestedArraysNeverReachAHandler) {
    const std::string deep = NestedArrays(100000);
    for (const auto& task : TaskNames()) {
        SCOPED_TRACE(task);
        client.SendText(R"({"Task":{"Index":)" + std::to_string(++index) + R"(,"Type":")" + task +
                        R"(","Input":)" + deep + "}}");
        const auto refused = nlohmann::json::parse(client.NextText()).at("Task");
        EXPECT_EQ(refused.at("Index"), index);
        EXPECT_EQ(refused.at("State"), "Failed") << "The task reached its handler: " << refused.dump();
        EXPECT_EQ(refused.value("Error", ""), "The frame is nested more than 256 levels deep.");
        const auto info = Call(client, ++index, "GetProtocolInfo");
        EXPECT_EQ(info.at("Index"), index);
        EXPECT_EQ(info.at("State"), "Completed");
    }
}

} // namespace
} // namespace Kor::Testing
