/*
 * Downloads scans and merge steps through the client and compares them with the files in the
 * engine's workspace. ServerMesh brings such a file into the form that is sent, and ExpectEqual
 * then compares it with the download element by element, in order. For models from other tools, a
 * Python script has Open3D read the same file, and Unmatched compares the corners without regard
 * to order. The fixture opens the workspace the engine works in, so a test can also place or
 * change files there directly.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "EngineProcess.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/MergeResult.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// The mesh as the server holds it, in the form it sends: faces as triangles, and vertices of
// their own per corner where the faces carry texture coordinates.
Geometry::AnyMesh ServerMesh(const std::string& path) {
    Geometry::AnyMesh mesh;
    Geometry::Asset::ReadPLY(path, mesh, true);
    mesh.Triangulate();
    if (mesh.HasFaceUVs()) {
        mesh.Serialize();
    }
    return mesh;
}

// The sent value sets the number of axes, so the same code serves positions with three and texture
// coordinates with two. A failed ASSERT leaves only this helper, and the caller goes on with the
// next list.
template <typename Points, typename Values>
void ExpectSamePoints(const Points& received, const std::vector<Values>& sent, const char* what) {
    ASSERT_EQ(received.size(), sent.size()) << what;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        for (int axis = 0; axis < static_cast<int>(sent[i].size()); ++axis) {
            // Widening a float to double loses nothing, so the values are compared without a
            // tolerance.
            ASSERT_EQ(received[i][axis], static_cast<double>(sent[i][axis])) << what << " " << i;
        }
    }
}

// A list that is empty on one side must be empty on the other, so missing and surplus normals or
// colours both fail.
void ExpectEqual(const Geometry::Mesh& received, const Geometry::AnyMesh& sent) {
    ExpectSamePoints(received.vertices_, sent.positions, "positions");
    ExpectSamePoints(received.vertex_normals_, sent.normals, "normals");
    ExpectSamePoints(received.vertex_colors_, sent.colors, "colours");
    ExpectSamePoints(received.triangle_uvs_, sent.uvs, "texture coordinates");
    ASSERT_EQ(received.triangles_.size(), sent.triangles.size());
    for (std::size_t i = 0; i < sent.triangles.size(); ++i) {
        // Both sides are brought to the same unsigned type, because Eigen does not compare vectors
        // of different scalar types.
        ASSERT_EQ(received.triangles_[i].cast<std::uint32_t>(),
                  Eigen::Vector3<std::uint32_t>(sent.triangles[i][0], sent.triangles[i][1], sent.triangles[i][2]))
            << i;
    }
}

// How many of the points have no point of the others within a relative 1e-5.
std::size_t Unmatched(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector3d>& others) {
    std::size_t unmatched = 0;
    for (const auto& point : points) {
        // The tolerance grows with the largest coordinate: a point reaching 250 gets 0.0025, and
        // one that stays within 1 gets 0.00001.
        const double tolerance = 1e-5 * std::max(1.0, point.cwiseAbs().maxCoeff());
        if (std::none_of(others.begin(), others.end(),
                         [&](const Eigen::Vector3d& other) { return (point - other).norm() <= tolerance; })) {
            ++unmatched;
        }
    }
    return unmatched;
}

class ClientScanDataTest : public EngineClientTest {
protected:
    // The engine comes from the base class, which is constructed first, so its workspace is known
    // here.
    ClientScanDataTest() : workspace(engine.Workspace()) {}

    Sorn::Workspace workspace;
    TemporaryDirectory directory;
};

// An imported model, and the same scan after its file gained colours, come back as the engine
// holds them.
TEST_F(ClientScanDataTest, ScanDataRebuildsTheScanTheEngineHolds) {
    const auto project = client.NewProject("Scans").index;
    // A pyramid with a quad as its base, so that the download has a face to split.
    Geometry::AnyMesh cube;
    cube.positions = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {5, 5, 8}};
    cube.quads = {{0, 3, 2, 1}};
    cube.triangles = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    const std::string source = directory / "pyramid.ply";
    Geometry::Asset::WritePLY(source, cube);
    // Centring is turned off so that the corners keep their coordinates and the bounding box below
    // can be given as plain numbers.
    Sorn::Settings::Import import;
    import.center = false;
    client.Import(source, import);
    const auto scans = client.ListScans();
    ASSERT_EQ(scans.size(), 1U);
    const auto scan = scans.front().scan;

    StreamCapture output(std::cout);
    const auto imported = client.ScanData(scan);
    ExpectEqual(imported, ServerMesh(workspace.ScanFilename(project, scan)));
    // The four sides and the base split in two make six triangles.
    EXPECT_EQ(imported.triangles_.size(), 6U);
    const auto printed = output.Text();
    ASSERT_EQ(printed.rfind("Scan descriptor:\n", 0), 0U) << printed;
    const auto descriptor = json::parse(printed.substr(printed.find('\n') + 1));
    EXPECT_EQ(descriptor.at("index"), scan);
    // The box lists the lowest corner and then the highest: x and y run from 0 to 10, and z
    // reaches 8 at the tip.
    EXPECT_EQ(descriptor.at("axisAlignedBoundingBox"), json({0, 0, 0, 10, 10, 8}));

    // Starting from the sent form gives one normal and one colour per vertex. The old lists are
    // cleared first, since the loop only appends.
    auto coloured = ServerMesh(workspace.ScanFilename(project, scan));
    coloured.normals.clear();
    coloured.colors.clear();
    for (const auto& position : coloured.positions) {
        coloured.normals.push_back({0, 0, 1});
        // Dividing by 10, the largest x and y, keeps the colours between 0 and 1.
        coloured.colors.push_back({position[0] / 10, position[1] / 10, 0.5f});
    }
    // The file is replaced without telling the engine, so the next download must come from the
    // file as it is now.
    Geometry::Asset::WritePLY(workspace.ScanFilename(project, scan), coloured);
    const auto withColours = client.ScanData(scan);
    EXPECT_EQ(withColours.vertex_colors_.size(), coloured.positions.size());
    // The expected mesh is read back from the file and not taken from coloured, so any rounding in
    // the file affects both sides alike.
    ExpectEqual(withColours, ServerMesh(workspace.ScanFilename(project, scan)));
}

// Every step of a merge, the textured one with its per-corner coordinates and its four-channel
// atlas as the texture step writes it.
TEST_F(ClientScanDataTest, MergeDataRebuildsEachStepOfTheEnginesMerge) {
    const auto project = client.NewProject("Merged").index;
    const Sorn::Merge merge(workspace.ProjectMergeDirectory(project));
    // The result files are put straight into the project's merge directory, so no merge has to
    // run.
    WriteMergeResult(workspace.ProjectMergeDirectory(project), {}, Sorn::Merge::textured);
    // cv::Mat takes rows before columns, so this atlas is 8 wide and 4 high.
    cv::imwrite(merge.TextureFilename(), cv::Mat(4, 8, CV_8UC4, cv::Scalar(10, 20, 30, 255)));

    StreamCapture output(std::cout);
    for (int step = Sorn::Merge::combined; step <= Sorn::Merge::textured; ++step) {
        SCOPED_TRACE(step);
        const auto mesh = client.MergeData(step);
        ExpectEqual(mesh, ServerMesh(merge.MeshFilename(step)));
        EXPECT_EQ(mesh.textures_.size(), step == Sorn::Merge::textured ? 1U : 0U);
    }
    // -1 names no step, and the textured result, the last one, is expected.
    const auto latest = client.MergeData(-1);
    EXPECT_EQ(latest.textures_.size(), 1U);
    ASSERT_EQ(latest.textures_.size(), 1U);
    EXPECT_EQ(latest.textures_[0].width_, 8);
    EXPECT_EQ(latest.textures_[0].height_, 4);
    EXPECT_EQ(output.Text().rfind("Merge descriptor:\n", 0), 0U);
}

// Models that other tools wrote, imported through the client and downloaded again, against
// Open3D's own reading of the files: the same corners and the same surface.
TEST_F(ClientScanDataTest, ImportedModelsOfOtherToolsComeBackAsOpen3DReadsThem) {
    const std::string models = "/usr/share/assimp/models";
    ASSERT_TRUE(fs::exists(models)) << "install assimp-testmodels (scripts/install-dependencies.sh)";
    ASSERT_TRUE(fs::exists("/usr/lib/python3/dist-packages/open3d")) << "install python3-open3d";
    // The script keeps only vertices that a triangle uses, so loose points in a file do not count
    // as missing corners.
    const std::string script = directory / "read.py";
    // The unnamed stream closes at the end of this statement, so the script is complete before
    // Python starts.
    std::ofstream(script) << R"(import json, sys
import numpy
import open3d
mesh = open3d.io.read_triangle_mesh(sys.argv[1])
triangles = numpy.asarray(mesh.triangles)
used = numpy.asarray(mesh.vertices)[numpy.unique(triangles)]
json.dump({"corners": used.tolist(), "area": mesh.get_surface_area()}, open(sys.argv[2], "w"))
)";
    const std::vector<std::string> files{"PLY/cube.ply", "STL/Wuson.stl", "OFF/Wuson.off", "OBJ/spider.obj"};
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const std::string read = directory / "read.json";
        // The result of the previous file is removed, so that it cannot be taken for this one's.
        fs::remove(read);
        const std::string command =
            "timeout 300 /usr/bin/python3 '" + script + "' '" + models + "/" + file + "' '" + read + "' >/dev/null 2>&1";
        // timeout ends a hanging script after 300 seconds with a nonzero status, which fails here.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto open3d = json::parse(std::ifstream(read));

        // A fresh project per file keeps the scans of the previous model out of ListScans.
        client.NewProject("Import");
        Sorn::Settings::Import import;
        import.center = false;
        client.Import(models + "/" + file, import);
        std::vector<Eigen::Vector3d> corners;
        double area = 0;
        StreamCapture output(std::cout);
        // A model may arrive as several scans, so corners and areas are gathered over all of them.
        for (const auto& scan : client.ListScans()) {
            auto mesh = client.ScanData(scan.scan);
            corners.insert(corners.end(), mesh.vertices_.begin(), mesh.vertices_.end());
            area += mesh.GetSurfaceArea();
        }
        const double expectedArea = open3d.at("area").get<double>();
        EXPECT_NEAR(area, expectedArea, 1e-5 * expectedArea);
        std::vector<Eigen::Vector3d> expected;
        for (const auto& point : open3d.at("corners")) {
            const auto values = point.get<std::vector<double>>();
            expected.emplace_back(values.at(0), values.at(1), values.at(2));
        }
        // This direction finds corners that were lost, the next one corners that were made up.
        // Vertices repeated per corner do no harm, as each copy finds the same partner.
        EXPECT_EQ(Unmatched(expected, corners), 0U) << "of " << expected.size() << " corners Open3D read";
        EXPECT_EQ(Unmatched(corners, expected), 0U) << "of " << corners.size() << " corners downloaded";
    }
}

} // namespace
} // namespace Kor::Testing
