/*
 * Sends malformed and borderline inputs to the export and heat-map tasks of a running server and
 * checks how each one is answered. The fixture writes two scans and opens their project, then a
 * table drives one request per row over the same client connection. A row fixes the expected state
 * and error text, and for a refused request the workspace is compared with a snapshot taken just
 * before. After each request a plain task shows that the server still answers. A second test sends
 * raw frames nested beyond the server's limit.
 */
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ExportFixture.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// Every path below the folder with its bytes, for proving that a refused request wrote nothing.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders get a fixed marker as their content, so comparing two of these maps also shows a
        // new or missing empty folder, besides added, removed or changed files.
        contents[entry.path().string()] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : "directory";
    }
    return contents;
}

// An array nested depth levels deep around a number.
std::string NestedArray(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Gives each test an opened project with one textured and one untextured scan, so that a request
// naming these groups can fail only because of the input under test.
class ExportInputTest : public ExportTest {
protected:
    ExportInputTest() {
        // Both scans are added before OpenSample, which saves the project as it stands and has the
        // server open it; a group added afterwards would not be in the saved project.
        group = AddScan("Part", 3, 2, "Texture-0.png");
        target = AddScan("Target", 3, 2);
        OpenSample();
        // Made ahead of the first snapshot, so that the folder's creation cannot show up as a
        // difference in a refused request.
        fs::create_directories(server.Workspace().TemporaryDirectory());
    }

    // The server still serves, and no export folder is left.
    void ExpectServing() {
        const auto report = Call(client, ++index, "GetProtocolInfo");
        // The index ties the report to this call, so a stray report left from the request before
        // it would be noticed.
        EXPECT_EQ(report.at("Index"), index) << report;
        EXPECT_EQ(report.at("State"), "Completed") << report;
        EXPECT_FALSE(fs::exists(ExportFolder()));
    }

    // Group indexes as AddScan returns them, not scan numbers; selections and heat-map sources are
    // given as group indexes.
    std::int32_t group = 0;
    std::int32_t target = 0;
};

// Each task of the export and heat-map handlers with malformed input: a request is refused
// with the JSON library's or the handler's message before anything is written, or does what a
// missing input does; the server goes on serving either way.
TEST_F(ExportInputTest, MalformedInputsFailTheirTaskAndNothingElse) {
    // Too large for a 32-bit group index, yet as a scale about 9.2e18, well below the float limit
    // of about 3.4e38. The same value is thus refused as a group and accepted as a scale, while
    // 1e300 is out of range for both.
    const json largest = std::numeric_limits<std::int64_t>::max();
    // Deep enough to be odd, but still under the limit of 256 levels: inside selection and groups,
    // the four enclosing objects bring it to 204, so the value reaches the handler and fails there
    // by its type.
    const json deep = json::parse(NestedArray(200));
    const std::string noInput = "key 'Input' not found";
    const auto notAnObject = [](const char* kind) {
        return std::string("type must be object, but is ") + kind;
    };
    const std::string outOfRange = "is outside the range of";
    const std::string noSource = "Cannot create heat map.  The source mesh is empty.";
    const std::string noMerge = "The merge mesh does not exist.";
    const json heatMapScans{{"sources", json::array({group})}, {"targets", json::array({target})}};
    // The object is taken by value, so each row changes a copy and heatMapScans stays valid for
    // the others.
    const auto with = [](json object, const char* key, const json& value) {
        object[key] = value;
        return object;
    };
    struct Case {
        const char* task;
        const char* name;
        // An empty optional leaves the input out, which differs from sending a JSON null: Export
        // fails without an input but completes with null.
        std::optional<json> input;
        std::string error;  // empty: the task completes
        // False also covers rows that fail later: ExportMerge with scale INT64_MAX has an
        // acceptable input and fails because no merge exists.
        bool malformed;     // refused before anything is written
    };
    // All rows share one server, so their order counts: the only HeatMap request that completes
    // stands last, after the ExportHeatMap rows that expect no heat map yet.
    const std::vector<Case> cases{
        {"ListExportFormats", "no input", std::nullopt, "", false},
        {"ListExportFormats", "a number", json(5), "", false},
        {"ListExportFormats", "a nested array", deep, "", false},

        {"Export", "no input", std::nullopt, noInput, true},
        {"Export", "a number", json(5), notAnObject("number"), true},
        {"Export", "a string", json("ply"), notAnObject("string"), true},
        {"Export", "an array", json::array({1, 2}), notAnObject("array"), true},
        // Null is the request with every member unset.
        {"Export", "null", json(), "", false},
        {"Export", "scale -1", json{{"scale", -1}}, "Cannot export.  The scale -1 is not a positive number", true},
        {"Export", "scale INT64_MAX", json{{"scale", largest}}, "", false},
        {"Export", "scale 1e300", json{{"scale", 1e300}}, "Cannot export.  The scale 1e+300 is not", true},
        {"Export", "group -1", json{{"selection", {{"groups", json::array({-1})}}}}, "Cannot find group with index -1.",
         true},
        {"Export", "group INT64_MAX", json{{"selection", {{"groups", json::array({largest})}}}}, outOfRange, true},
        {"Export", "group 1e300", json{{"selection", {{"groups", json::array({1e300})}}}}, outOfRange, true},
        {"Export", "format outside the table", json{{"format", "3ds"}}, "Invalid enum value: \"3ds\"", true},
        {"Export", "mode outside the table", json{{"selection", {{"mode", "some"}}}}, "Invalid enum value: \"some\"",
         true},
        {"Export", "merge as a string", json{{"merge", "yes"}}, "type must be boolean, but is string", true},
        {"Export", "nested groups", json{{"selection", {{"groups", deep}}}}, "must be number, but is array", true},

        {"ExportMerge", "no input", std::nullopt, noInput, true},
        {"ExportMerge", "an array", json::array(), notAnObject("array"), true},
        {"ExportMerge", "scale -1", json{{"scale", -1}}, "Cannot export.  The scale -1 is not", true},
        {"ExportMerge", "scale INT64_MAX", json{{"scale", largest}}, noMerge, false},
        {"ExportMerge", "scale 1e300", json{{"scale", 1e300}}, "Cannot export.  The scale 1e+300 is not", true},
        {"ExportMerge", "format outside the table", json{{"format", "PLY"}}, "Invalid enum value: \"PLY\"", true},
        {"ExportMerge", "texture as an array", json{{"texture", deep}}, "type must be boolean, but is array", true},

        {"ExportHeatMap", "no input, without a heat map", std::nullopt, noSource, false},
        {"ExportHeatMap", "null, without a heat map", json(), noSource, false},
        {"ExportHeatMap", "a number", json(5), notAnObject("number"), true},
        {"ExportHeatMap", "format outside the table", json{{"format", "3ds"}}, "Invalid enum value: \"3ds\"", true},
        {"ExportHeatMap", "colour minimum 1e300", json{{"color", {{"min", 1e300}}}}, outOfRange, true},
        {"ExportHeatMap", "colour scale as a string", json{{"color", {{"scale", "x"}}}}, "must be number", true},
        {"ExportHeatMap", "scale -1", json{{"scale", -1}}, "Cannot export.  The scale -1 is not", true},
        {"ExportHeatMap", "scale INT64_MAX", json{{"scale", largest}}, noSource, false},

        {"HeatMap", "no input", std::nullopt, "Cannot create heat map.  There are no source scans.", true},
        {"HeatMap", "null", json(), "Cannot create heat map.  There are no source scans.", true},
        {"HeatMap", "a number", json(5), notAnObject("number"), true},
        {"HeatMap", "source -1", with(heatMapScans, "sources", json::array({-1})), "Cannot find group with index -1.",
         true},
        {"HeatMap", "source INT64_MAX", with(heatMapScans, "sources", json::array({largest})), outOfRange, true},
        {"HeatMap", "sources as a string", with(heatMapScans, "sources", "1"), "type must be array, but is string",
         true},
        {"HeatMap", "nested sources", with(heatMapScans, "sources", deep), "must be number, but is array", true},
        {"HeatMap", "outlier distance 1e300", with(heatMapScans, "outlierDistance", 1e300), outOfRange, true},
        {"HeatMap", "outlier distance -1 counts as none", with(heatMapScans, "outlierDistance", -1), "", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.task) + ", " + row.name);
        // Taken anew for each row, because earlier requests that completed may have changed the
        // workspace.
        const auto before = Contents(server.Workspace().WorkspaceDirectory());
        // Without an input the task goes as Call sends it; no task of these sends buffers then.
        const auto exchange = row.input ? CallForBuffers(client, ++index, row.task, *row.input)
                                        : Exchange{Call(client, ++index, row.task), {}, {}};
        if (row.error.empty()) {
            EXPECT_EQ(exchange.report.at("State"), "Completed") << exchange.report;
        } else {
            EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
            // Rows give only the telling part of a message, hence the substring search. The empty
            // default turns a report without an Error into a failed expectation instead of an
            // exception.
            EXPECT_NE(exchange.report.value("Error", "").find(row.error), std::string::npos) << exchange.report;
            EXPECT_TRUE(exchange.buffers.empty());
        }
        // Other rows are not compared, since they may write files before they complete or fail.
        if (row.malformed) {
            EXPECT_EQ(Contents(server.Workspace().WorkspaceDirectory()), before);
        }
        // Checked after each row, so a server that stopped answering is reported under the row
        // that caused it.
        ExpectServing();
    }
}

// A frame nested 100,000 deep never reaches a handler: it is refused with its reason, and the
// next task is served as usual.
TEST_F(ExportInputTest, DeeplyNestedInputIsRefusedBeforeAnyHandler) {
    // ListExportFormats belongs here although it completes with the 200-level array above: the
    // depth of the frame is judged before the task type matters.
    for (const char* task : {"ListExportFormats", "Export", "ExportMerge", "HeatMap", "ExportHeatMap"}) {
        SCOPED_TRACE(task);
        // The frame is joined as text, so the test itself never builds a JSON value 100,000 levels
        // deep.
        client.SendText(R"({"Task":{"Index":)" + std::to_string(++index) + R"(,"Type":")" + task + R"(","Input":)" +
                        NestedArray(100000) + "}}");
        const auto refused = nlohmann::json::parse(client.NextText()).at("Task");
        // The whole report is compared, so an additional member would fail the test, and the
        // refusal must still carry the index and type of the task it answers.
        EXPECT_EQ(refused, nlohmann::json({{"Error", "The frame is nested more than 256 levels deep."},
                                           {"Index", index},
                                           {"State", "Failed"},
                                           {"Type", task}}));
        ExpectServing();
    }
}

} // namespace
} // namespace Kor::Testing
