#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ExportFixture.h"
#include "Kor/Core/VectorIO.h"
#include "Kor/Measure/HeatMap/ColorRamp.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Support/FileFaults.h"
#include "Support/MemoryReleases.h"
#include "Support/Patience.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// Which file a path names and when it was written: a rewritten cache file differs in one.
std::pair<std::uintmax_t, fs::file_time_type> Identity(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {status.st_ino, fs::last_write_time(path)};
}

// A source scan bent above a flat target scan that reaches beyond it: every source vertex has
// its height as the distance.
class HeatMapTest : public ExportTest {
protected:
    HeatMapTest() {
        source = AddScan("Source", 4, 3);
        target = AddScan("Target", 2, 2);
        auto plane = Grid(2, 2, 0.0f);
        for (auto& position : plane.positions) {
            position = {position[0] * 10 - 3, position[1] * 10 - 3, 0};
        }
        Geometry::Asset::WritePLY(server.Workspace().ScanFilename(1, 2), plane);
        OpenSample();
    }

    std::string HeatMapFile(const std::string& name) {
        return server.Workspace().ProjectHeatMapDirectory(1) + "/" + name;
    }

    json Request(float outlierDistance = 0) const {
        json request{{"sources", {source}}, {"targets", {target}}};
        if (outlierDistance > 0) {
            request["outlierDistance"] = outlierDistance;
        }
        return request;
    }

    // An export on the colour scale 0 to 4, scaled as asked.
    static json ExportRequest(double scale) { return {{"color", {{"min", 0}, {"max", 4}}}, {"scale", scale}}; }

    // The exported file, read by another tool, is the heat map's source mesh with one colour per
    // distance on the scale of ExportRequest.
    static void ExpectColouredByDistance(const std::string& path, const Exchange& heatMap) {
        const auto distances = Values<float>(heatMap.buffers[1].bytes);
        const auto read = ReadWithOtherTools(path);
        ASSERT_EQ(read.vertices, static_cast<std::int64_t>(distances.size()));
        EXPECT_EQ(read.faces * 3, static_cast<std::int64_t>(heatMap.buffers[2].bytes.size() / 4));
        ASSERT_EQ(read.colors.size(), distances.size());
        for (std::size_t vertex = 0; vertex < distances.size(); ++vertex) {
            const auto expected = Measure::HeatMap::RampColor(distances[vertex] / 4.0f);
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(read.colors[vertex][channel], expected[channel], 0.6 / 255) << vertex;
            }
        }
    }

    std::int32_t source = 0;
    std::int32_t target = 0;
};

TEST_F(HeatMapTest, StatisticsComeWithTheSourceMeshAndItsDistances) {
    const auto first = CallForBuffers(client, ++index, "HeatMap", Request());
    ASSERT_EQ(first.report.at("State"), "Completed") << first.report;
    ASSERT_EQ(first.buffers.size(), 3U);
    std::vector<std::string> kinds;
    for (const auto& buffer : first.buffers) {
        kinds.push_back(buffer.header.at("Descriptor").at("components").at(0).at("type"));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Position", "Quality", "Triangle"}));
    const auto positions = Values<float>(first.buffers[0].bytes);
    const auto distances = Values<float>(first.buffers[1].bytes);
    const auto triangles = Values<std::uint32_t>(first.buffers[2].bytes);
    ASSERT_EQ(positions.size(), 3 * distances.size());
    ASSERT_EQ(triangles.size() % 3, 0U);
    // Large triangles are split, so there are more vertices than the scan's 12.
    EXPECT_GT(distances.size(), 12U);
    EXPECT_LT(*std::max_element(triangles.begin(), triangles.end()), distances.size());
    // The target is sampled at random, about a hundred samples per unit of area. A vertex beyond
    // the reach of its nearest sample's tangent plane measures to that sample, which lies a little
    // to the side: never nearer than the plane, and farther only by what a gap between samples
    // allows (a gap wide enough for 0.05 at these heights has a chance of about 1e-14).
    for (std::size_t vertex = 0; vertex < distances.size(); ++vertex) {
        const float height = positions[3 * vertex + 2];
        EXPECT_GE(std::abs(distances[vertex]), height - 1e-4f) << vertex;
        EXPECT_LE(std::abs(distances[vertex]), height + 0.05f) << vertex;
    }
    const auto& statistics = first.report.at("Output");
    EXPECT_EQ(statistics.at("count"), distances.size());
    EXPECT_FLOAT_EQ(statistics.at("min").get<float>(), *std::min_element(distances.begin(), distances.end()));
    EXPECT_FLOAT_EQ(statistics.at("max").get<float>(), *std::max_element(distances.begin(), distances.end()));
    EXPECT_EQ(statistics.at("outlierDistance"), 0);
    EXPECT_FALSE(statistics.contains("buffers"));

    // Another outlier distance: the cached mesh and distances serve again, the statistics
    // leave out what lies beyond it.
    const auto mesh = Identity(HeatMapFile("Source.ply"));
    const auto cached = Identity(HeatMapFile("Distances.bin"));
    const float cut = statistics.at("median");
    const auto second = CallForBuffers(client, ++index, "HeatMap", Request(cut));
    ASSERT_EQ(second.report.at("State"), "Completed") << second.report;
    EXPECT_EQ(Identity(HeatMapFile("Source.ply")), mesh);
    EXPECT_EQ(Identity(HeatMapFile("Distances.bin")), cached);
    ASSERT_EQ(second.buffers.size(), 3U);
    EXPECT_EQ(second.buffers[1].bytes, first.buffers[1].bytes);
    const auto kept = std::count_if(distances.begin(), distances.end(), [cut](float d) { return d <= cut; });
    EXPECT_EQ(second.report.at("Output").at("count"), kept);
    EXPECT_FLOAT_EQ(second.report.at("Output").at("outlierDistance").get<float>(), cut);
}

// The buffers that the server keeps between requests follow the heat map's cached files:
// whatever rewrites or drops them (other lists, distances written anew, an edited scan) shows in
// the very next answer, and its statistics describe the distances sent with it.
TEST_F(HeatMapTest, KeptBuffersFollowTheCachedFiles) {
    const std::string folder = server.Workspace().ProjectHeatMapDirectory(1);
    const json sourceAmongTargets{{"sources", {source}}, {"targets", {target, source}}};
    // The distance expected of a vertex, by its number and its height.
    using Expected = std::function<float(std::size_t vertex, float height)>;
    const Expected height = [](std::size_t, float z) { return z; };
    struct Step {
        const char* name;
        std::function<void()> change;
        json request;
        Expected distance;
    };
    const auto unchanged = [] {};
    const Step steps[] = {
        {"the first request", unchanged, Request(), height},
        {"the same request again", unchanged, Request(), height},
        {"the source among the targets", unchanged, sourceAmongTargets, [](std::size_t, float) { return 0.0f; }},
        {"the first targets again", unchanged, Request(), height},
        {"distances written anew",
         [&] {
             std::vector<float> distances;
             ReadVector(HeatMapFile("Distances.bin"), distances);
             for (std::size_t vertex = 0; vertex < distances.size(); ++vertex) {
                 distances[vertex] = 0.25f * static_cast<float>(vertex);
             }
             WriteVector(HeatMapFile("Distances.bin"), distances);
         },
         Request(), [](std::size_t vertex, float) { return 0.25f * static_cast<float>(vertex); }},
        {"an edited source scan",
         [&] {
             const auto scan = server.Workspace().ScanFilename(1, 1);
             Geometry::AnyMesh mesh;
             Geometry::Asset::ReadPLY(scan, mesh, true);
             for (auto& position : mesh.positions) {
                 position[2] += 2.0f;
             }
             Geometry::Asset::WritePLY(scan, mesh);
             // As the tasks that edit scans do.
             Sorn::DropHeatMapCache(folder);
         },
         Request(), height},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto exchange = CallForBuffers(client, ++index, "HeatMap", step.request);
        ASSERT_EQ(exchange.buffers.size(), 3U) << exchange.report;
        const auto positions = Values<float>(exchange.buffers[0].bytes);
        const auto distances = Values<float>(exchange.buffers[1].bytes);
        ASSERT_EQ(positions.size(), 3 * distances.size());
        // The target stands as random samples of its surface, a tenth of a unit apart, so a
        // distance may miss by a little; buffers of an earlier step miss by a unit or more.
        std::size_t wrong = 0;
        for (std::size_t vertex = 0; vertex < distances.size(); ++vertex) {
            wrong += std::abs(std::abs(distances[vertex]) - step.distance(vertex, positions[3 * vertex + 2])) > 0.5f;
        }
        EXPECT_EQ(wrong, 0U) << "of " << distances.size() << " distances";
        const auto& statistics = exchange.report.at("Output");
        EXPECT_EQ(statistics.at("count"), distances.size());
        EXPECT_FLOAT_EQ(statistics.at("max").get<float>(), *std::max_element(distances.begin(), distances.end()));
    }
}

// A request that only reads the cached mesh and distances keeps the freed memory for the next
// one, which would otherwise fault every page of it in again; one that builds them, or fails,
// hands it back as the other heavy tasks do.
TEST_F(HeatMapTest, OnlyRequestsThatBuildTheCacheHandMemoryBack) {
    struct Step {
        const char* name;
        json request;
        bool released;
    };
    const json otherTargets{{"sources", {source}}, {"targets", {target, source}}};
    const Step steps[] = {
        {"the first request builds the cache", Request(), true},
        {"another outlier distance only reads it", Request(0.5f), false},
        {"a failed request", {{"sources", json::array()}, {"targets", {target}}}, true},
        {"other targets make it compute the distances", otherTargets, true},
        {"the same lists again only read the new cache", otherTargets, false},
    };
    for (const auto& step : steps) {
        const auto before = MemoryReleaseCount();
        const auto exchange = CallForBuffers(client, ++index, "HeatMap", step.request);
        EXPECT_EQ(exchange.report.at("State") == "Completed", !exchange.buffers.empty()) << step.name;
        // Tasks run one after another: once the next one is done, so is the step's clean-up.
        ASSERT_EQ(Call(client, ++index, "GetProtocolInfo").at("State"), "Completed") << step.name;
        EXPECT_EQ(MemoryReleaseCount() > before, step.released) << step.name;
    }
}

// The exported mesh is the source mesh coloured by distance on the requested scale, read by
// Open3D; the scale applies to the export only.
TEST_F(HeatMapTest, ExportedMeshCarriesTheDistanceColours) {
    const auto heatMap = CallForBuffers(client, ++index, "HeatMap", Request());
    ASSERT_EQ(heatMap.buffers.size(), 3U) << heatMap.report;
    const auto mesh = Identity(HeatMapFile("Source.ply"));

    const auto exchange = CallForBuffers(client, ++index, "ExportHeatMap", ExportRequest(0.5));
    EXPECT_EQ(Unpack(exchange, "heatmap"), (std::set<std::string>{"Sample.ply"}));
    EXPECT_EQ(Steps(exchange, "ExportHeatMap"),
              (std::vector<std::tuple<int, int, std::string>>{{1, 3, "Processing heat map scan."},
                                                              {2, 3, "Archiving Sample.ply"},
                                                              {3, 3, "Downloading archive."}}));
    ExpectColouredByDistance(directory / "heatmap/Sample.ply", heatMap);
    EXPECT_EQ(Identity(HeatMapFile("Source.ply")), mesh);
}

TEST_F(HeatMapTest, FailuresSendNothing) {
    WebSocketTestClient other(server.LocalPort());
    struct Case {
        const char* name;
        WebSocketTestClient* client;
        const char* type;
        json input;  // null: none
        std::string error;
    };
    const std::string noSources = "Cannot create heat map.  There are no source scans.";
    const Case cases[] = {
        {"no open project", &other, "HeatMap", Request(), "No project is open."},
        {"no input", &client, "HeatMap", json(), noSources},
        {"no sources", &client, "HeatMap", {{"targets", {target}}}, noSources},
        {"no targets", &client, "HeatMap", {{"sources", {source}}}, "Cannot create heat map.  There are no target scans."},
        {"a heat map never made", &client, "ExportHeatMap", json(),
         "Cannot create heat map.  The source mesh is empty."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto exchange = row.input.is_null() ? Exchange{Call(*row.client, ++index, row.type), {}, {}}
                                                  : CallForBuffers(*row.client, ++index, row.type, row.input);
        EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
        EXPECT_EQ(exchange.report.value("Error", ""), row.error);
        EXPECT_TRUE(exchange.buffers.empty());
        EXPECT_FALSE(fs::exists(ExportFolder()));
    }
}

// The project keeps its heat map: neither closing and opening it again nor a restart, which
// empties the temporary area, loses what the export needs. The cached results serve as they are.
TEST_F(HeatMapTest, TheProjectKeepsItsHeatMap) {
    const auto heatMap = CallForBuffers(client, ++index, "HeatMap", Request());
    ASSERT_EQ(heatMap.buffers.size(), 3U) << heatMap.report;
    const auto mesh = Identity(HeatMapFile("Source.ply"));
    const auto cached = Identity(HeatMapFile("Distances.bin"));
    std::unique_ptr<TestProcessingServer> restarted;
    std::unique_ptr<WebSocketTestClient> restartedClient;
    struct Case {
        const char* name;
        std::function<WebSocketTestClient&()> reopen;
    };
    const Case cases[] = {
        {"reopened",
         [&]() -> WebSocketTestClient& {
             EXPECT_EQ(Call(client, ++index, "CloseProject").at("State"), "Completed");
             return client;
         }},
        {"restarted",
         [&]() -> WebSocketTestClient& {
             server.Stop();
             restarted = std::make_unique<TestProcessingServer>(directory / "Workspace");
             restarted->Workspace().ClearTemporaryDirectory();
             restarted->Start();
             restartedClient = std::make_unique<WebSocketTestClient>(restarted->LocalPort());
             return *restartedClient;
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto& reopened = row.reopen();
        ASSERT_EQ(Call(reopened, ++index, "OpenProject", json(1)).at("State"), "Completed");
        const auto exchange = CallForBuffers(reopened, ++index, "ExportHeatMap", ExportRequest(1.0));
        EXPECT_EQ(Unpack(exchange, row.name), (std::set<std::string>{"Sample.ply"}));
        ExpectColouredByDistance(directory / (std::string(row.name) + "/Sample.ply"), heatMap);
        EXPECT_EQ(Identity(HeatMapFile("Source.ply")), mesh);
        EXPECT_EQ(Identity(HeatMapFile("Distances.bin")), cached);
    }
}

// Lets a held opening go however the test ends, so that the server's task can end.
struct OpeningHold {
    explicit OpeningHold(const std::string& pathSuffix) { FileFaults::HoldOpeningOf(pathSuffix); }
    ~OpeningHold() { FileFaults::Release(); }
    OpeningHold(const OpeningHold&) = delete;
    OpeningHold& operator=(const OpeningHold&) = delete;
};

// A cancel that arrives while the export is under way ends the task at its next step, with no
// archive sent. The export is held at its opening of the heat map's settings until the cancels
// have been answered.
TEST_F(HeatMapTest, ACancelDuringTheExportSendsNoArchive) {
    ASSERT_EQ(CallForBuffers(client, ++index, "HeatMap", Request()).report.at("State"), "Completed");
    const std::int64_t exporting = ++index;
    {
        const OpeningHold hold("/Project-1/HeatMap/Settings.json");
        client.SendText(json{{"Task", {{"Index", exporting}, {"Type", "ExportHeatMap"}}}}.dump());
        ASSERT_TRUE(FileFaults::WaitUntilHeld(patientMilliseconds)) << "the export never opened the settings";
        // The server answers a cancel of a queued task at once, after the cancel sent before it.
        const std::int64_t queued = ++index;
        client.SendText(json{{"CancelTasks", {{{"Index", exporting}}}}}.dump());
        client.SendText(json{{"Task", {{"Index", queued}, {"Type", "GetProtocolInfo"}}}}.dump());
        client.SendText(json{{"CancelTasks", {{{"Index", queued}}}}}.dump());
        auto report = json::parse(client.NextText()).at("Task");
        while (report.at("Index") == exporting && !IsFinalReport(report)) {
            report = json::parse(client.NextText()).at("Task");
        }
        EXPECT_EQ(report.at("Index"), queued);
        EXPECT_EQ(report.at("State"), "Cancelled");
    }
    json report;
    for (;;) {
        const auto text = client.Next();
        ASSERT_TRUE(text.text) << "no archive may be sent";
        report = json::parse(text.payload).at("Task");
        if (IsFinalReport(report)) {
            break;
        }
    }
    EXPECT_EQ(report.at("Index"), exporting);
    EXPECT_EQ(report.at("State"), "Cancelled");
    EXPECT_FALSE(fs::exists(ExportFolder()));
}

} // namespace
} // namespace Kor::Testing
