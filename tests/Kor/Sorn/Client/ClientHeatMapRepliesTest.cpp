/*
 * Checks how the client turns a heat-map reply into coloured files and which replies it refuses. A
 * scripted server stands in for the engine: each test sets the statistics and the three raw
 * buffers of the HeatMap reply, calls HeatMap inside a temporary working directory, and then looks
 * at the printed text, the files and the request the server received last. The ExportHeatMap reply
 * is the same throughout and is scripted once in SetUp.
 */
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "ScriptedMeshServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "WorkingDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Heat-map replies that the engine does not give: distances placed on the colour rule's edges,
// a spread of 0, and buffers that do not describe one mesh. Nothing is written from a refused
// reply.
class ClientHeatMapRepliesTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.Connect("127.0.0.1", server.Port());
        server.Script("ExportHeatMap", {json::object(), {"zip bytes"}});
    }

    // Makes one vertex per distance, at (i, i % 2, 0), so the first three are (0,0,0), (1,1,0) and
    // (2,0,0) and form a real triangle. The buffers go in the order positions, distances,
    // triangles, which is why the triangles are printed as buffer 2.
    void ScriptHeatMap(const json& statistics, const std::vector<float>& distances,
                       const std::vector<std::uint32_t>& triangles = {0, 1, 2}) {
        std::vector<float> positions;
        for (std::size_t i = 0; i < distances.size(); ++i) {
            positions.insert(positions.end(), {static_cast<float>(i), static_cast<float>(i % 2), 0});
        }
        server.Script("HeatMap", {statistics, {Bytes(positions), Bytes(distances), Bytes(triangles)}});
    }

    // Count and max are fixed whatever distances are scripted. The colour test sends five
    // distances up to 20 with a count of 3 and a max of 9, and the reply is still accepted.
    static json Statistics(float mean, float stddev) {
        return {{"count", 3}, {"min", 0}, {"max", 9}, {"median", mean}, {"mean", mean}, {"stddev", stddev},
                {"outlierDistance", 0}};
    }

    ScriptedMeshServer server;
    // The client's own waits: every reply here must come, however loaded the machine.
    TestClient client;
    TemporaryDirectory directory;
};

// mean 5 and stddev 1: lower = 3, the range 3 to 7; its ends are blue and red, its middle green.
TEST_F(ClientHeatMapRepliesTest, DistancesAreColouredFromBlueAtTheLowerEndToRed) {
    // The first three distances are the low end, middle and high end of the range: (5 - 3) / (7 -
    // 3) = 0.5 gives green. The last two lie outside it and must take the colour of the nearer
    // end, blue for 1 and red for 20.
    ScriptHeatMap(Statistics(5, 1), {3, 5, 7, 1, 20});
    StreamCapture output(std::cout);
    {
        WorkingDirectory working(directory.Path());
        client.HeatMap();
    }
    // The export is asked for with the smallest and largest scripted distance, 1 and 20, not with
    // the statistics' 0 and 9 or the colour range of 3 to 7.
    EXPECT_EQ(server.LastInput(), json({{"color", {{"min", 1.0}, {"max", 20.0}}}}));
    Geometry::AnyMesh written;
    Geometry::Asset::ReadPLY(directory / "heatmap.ply", written, false);
    ASSERT_EQ(written.colors.size(), 5U);
    const std::vector<Geometry::AnyMesh::Vector3> expected{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (int channel = 0; channel < 3; ++channel) {
            // Allows one step of an 8-bit colour channel for rounding.
            EXPECT_NEAR(written.colors[i][channel], expected[i][channel], 1.0 / 255) << i;
        }
    }
    EXPECT_EQ(written.triangles.size(), 1U);
    std::string zip;
    Sorn::ReadBinary(directory / "heatmap.zip", zip);
    EXPECT_EQ(zip, "zip bytes");
    const auto printed = output.Text();
    EXPECT_EQ(printed.rfind("Heat map:\n{\"count\":3,", 0), 0U) << printed;
    EXPECT_NE(printed.find("\nBuffer 2: {\"buffer\":2}\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nExport buffer: {\"buffer\":0}\n"), std::string::npos) << printed;
}

TEST_F(ClientHeatMapRepliesTest, RefusedRepliesWriteNoFile) {
    struct Row {
        const char* name;
        json statistics;
        std::vector<float> distances;
        std::string positions;  // replaces the positions when not empty
        std::vector<std::uint32_t> triangles;
        std::string message;
    };
    // A position and a triangle are both records of 12 bytes, three 4-byte values. So 10 bytes of
    // positions and two indexes of 8 bytes are refused, while twelve floats are 48 bytes, or 4
    // whole vertices, and fail only against the 3 distances.
    const std::vector<Row> rows{
        {"a spread of 0", Statistics(5, 0), {5, 5, 5}, "", {0, 1, 2}, "Assertion failed: radius > 0.0"},
        {"a triangle index beyond the vertices", Statistics(5, 1), {5, 5, 5}, "", {0, 1, 3},
         "The triangle index 3 names no vertex of a mesh with 3 vertices."},
        {"positions of 10 bytes", Statistics(5, 1), {5, 5, 5}, std::string(10, '\x01'), {0, 1, 2},
         "The heat map's position buffer of 10 bytes is not a whole number of 12-byte records."},
        {"fewer distances than vertices", Statistics(5, 1), {5, 5, 5}, Bytes(std::vector<float>(12)), {0, 1, 2},
         "The heat map holds 3 distances for 4 vertices."},
        {"part of a triangle", Statistics(5, 1), {5, 5, 5}, "", {0, 1}, 
         "The heat map's triangle buffer of 8 bytes is not a whole number of 12-byte records."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptHeatMap(row.statistics, row.distances, row.triangles);
        // ScriptHeatMap always makes as many positions as distances, so a row that needs other
        // positions scripts the reply again with its own bytes.
        if (!row.positions.empty()) {
            std::vector<float> distances = row.distances;
            server.Script("HeatMap", {row.statistics, {row.positions, Bytes(distances), Bytes(row.triangles)}});
        }
        StreamCapture output(std::cout);
        // Has to outlive the checks below, since they look for the files by relative name. All
        // rows share the directory, so a file written by one row would also fail the later ones.
        WorkingDirectory working(directory.Path());
        EXPECT_EQ(ThrownMessage([&] { client.HeatMap(); }), row.message);
        EXPECT_FALSE(fs::exists("heatmap.ply"));
        EXPECT_FALSE(fs::exists("heatmap.zip"));
    }
}

} // namespace
} // namespace Kor::Testing
