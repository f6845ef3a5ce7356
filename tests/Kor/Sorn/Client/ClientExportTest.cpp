/*
 * Checks the archives and heat-map files that the client obtains for models it has imported into
 * the engine. The fixture writes small hand-made meshes to a PLY file and imports them, so
 * distances and colours can be worked out by hand. Results come back either as bytes in memory,
 * for Export, or as files in the current directory, for HeatMap.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/TemporaryDirectory.h"
#include "WorkingDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Exports and heat maps of models imported through the client into the engine.
class ClientExportTest : public EngineClientTest {
protected:
    // Centring is off so that the model keeps its coordinates: the heat map test relies on the
    // pyramid's base staying at z = 0. Every call writes to the same path, replacing the model
    // before it.
    void Import(const Geometry::AnyMesh& mesh) {
        const std::string path = directory / "model.ply";
        Geometry::Asset::WritePLY(path, mesh);
        Sorn::Settings::Import import;
        import.center = false;
        client.Import(path, import);
    }

    // The first two triangles are the base at z = 0, wound to face down; the other four are the
    // sides, which meet at the apex at z = 8.
    static Geometry::AnyMesh Pyramid() {
        Geometry::AnyMesh pyramid;
        pyramid.positions = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {5, 5, 8}};
        pyramid.triangles = {{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
        return pyramid;
    }

    // The ground lies in the plane of the pyramid's base and reaches 20 beyond it on each side, so
    // the distance of a pyramid point to it is simply the point's height.
    static Geometry::AnyMesh Ground() {
        Geometry::AnyMesh ground;
        ground.positions = {{-20, -20, 0}, {30, -20, 0}, {30, 30, 0}, {-20, 30, 0}};
        ground.triangles = {{0, 1, 2}, {0, 2, 3}};
        return ground;
    }

    TemporaryDirectory directory;
};

TEST_F(ClientExportTest, ExportSendsTheArchiveOfTheChosenFormat) {
    const auto formats = client.ListExportFormats();
    std::set<std::string> extensions;
    for (const auto& format : formats) {
        extensions.insert(format.extension);
    }
    EXPECT_EQ(extensions, (std::set<std::string>{".ply", ".dae", ".fbx", ".glb", ".obj", ".stl", ".xyz"}));

    client.NewProject("Export");
    Import(Pyramid());
    Sorn::Settings::Export untextured;
    untextured.texture = false;
    const auto plain = client.Export(untextured);
    // "PK" is how a ZIP file begins, so this tells an archive from a bare mesh file.
    EXPECT_EQ(plain.data.substr(0, 2), "PK");
    auto stl = untextured;
    stl.format = Sorn::Settings::Export::stl;
    const auto archive = client.Export(stl);
    EXPECT_EQ(archive.data.substr(0, 2), "PK");
    EXPECT_NE(archive.data, plain.data);
}

// Project 4 with the pyramid as group 2 on the ground as group 3: the heat map of the pyramid
// against the ground lands in the working directory, its base blue at distance 0.
TEST_F(ClientExportTest, HeatMapWritesItsFilesIntoTheWorkingDirectory) {
    // HeatMap is called without arguments, so the scene has to match the numbers above: three
    // projects come first to make this one the fourth, and the first pyramid only fills group 1.
    for (const char* name : {"One", "Two", "Three", "Heat map"}) {
        client.NewProject(name);
    }
    ASSERT_EQ(client.Mirror().index, 4);
    Import(Pyramid());
    Import(Pyramid());
    Import(Ground());
    ASSERT_EQ(client.ListScans().size(), 3U);

    StreamCapture output(std::cout);
    {
        WorkingDirectory working(directory.Path());
        client.HeatMap();
    }
    const auto printed = output.Text();
    ASSERT_EQ(printed.rfind("Heat map:\n{", 0), 0U) << printed;
    // "Heat map:\n" is 10 characters long, so the JSON starts at offset 10 and ends before the
    // next line break.
    const auto statistics = json::parse(printed.substr(10, printed.find('\n', 10) - 10));
    EXPECT_NE(printed.find("Export buffer: "), std::string::npos) << printed;
    Geometry::AnyMesh heatMap;
    Geometry::Asset::ReadPLY(directory / "heatmap.ply", heatMap, false);
    // The engine measures a finer mesh of the pyramid than the one imported.
    EXPECT_EQ(heatMap.positions.size(), statistics.at("count").get<std::size_t>());
    // The farthest point is the apex, 8 above the ground.
    EXPECT_NEAR(statistics.at("max").get<double>(), 8.0, 0.01);
    ASSERT_EQ(heatMap.colors.size(), heatMap.positions.size());
    EXPECT_FALSE(heatMap.triangles.empty());
    for (std::size_t i = 0; i < heatMap.positions.size(); ++i) {
        if (heatMap.positions[i][2] == 0.0f) {
            EXPECT_EQ(heatMap.colors[i], (Geometry::AnyMesh::Vector3{0, 0, 1})) << i;
        }
    }
    std::string zip;
    Sorn::ReadBinary(directory / "heatmap.zip", zip);
    EXPECT_EQ(zip.substr(0, 2), "PK");
}

} // namespace
} // namespace Kor::Testing
