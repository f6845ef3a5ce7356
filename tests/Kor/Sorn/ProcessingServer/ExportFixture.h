#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/System.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "ProcessingServerFixture.h"
#include "Support/GridMesh.h"
#include "Support/Patience.h"

namespace Kor::Testing {

// A served workspace whose project 1 ("Sample") holds grid-shaped scans, opened by the client
// once the test has added its scans (OpenSample).
class ExportTest : public ServedClientTest {
protected:
    using json = nlohmann::json;

    ExportTest() { project = Sorn::Project(1, "Sample"); }

    // A scan of columns x rows vertices with normals, colours and per-vertex texture coordinates,
    // under a group of that name below the root. A texture, when given, is written beside the
    // mesh under that file name, as a scan's own images are, and named by the mesh file.
    std::int32_t AddScan(const std::string& name, int columns, int rows, const std::string& texture = "") {
        const std::int32_t scan = ++scanCount;
        auto& workspace = server.Workspace();
        std::filesystem::create_directories(workspace.ScanTextureDirectory(1, scan));
        Geometry::AnyMesh mesh = Grid(columns, rows, static_cast<float>(scan));
        if (!texture.empty()) {
            mesh.texture = workspace.ScanTextureDirectory(1, scan) + "/" + texture;
            cv::imwrite(mesh.texture, cv::Mat(4, 4, CV_8UC3, cv::Scalar(20, 40, 60 + scan)));
        }
        Geometry::Asset::WritePLY(workspace.ScanFilename(1, scan), mesh);
        auto& group = project.NewScan(0, scan, name, true, false, {0.5f, 0.5f, 0.5f, 1.0f});
        group.name = name;  // an empty name is kept, as a project file from elsewhere may hold it
        return group.index;
    }

    // Unit cells, rising with x * y above the height.
    static Geometry::AnyMesh Grid(int columns, int rows, float height) {
        return GridMesh(columns, rows, 1.0f, [height](int x, int y) { return height + 0.25f * x * y; });
    }

    void OpenSample() {
        std::filesystem::create_directories(server.Workspace().ScansDirectory(1));
        server.Workspace().SaveProject(project);
        ASSERT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
    }

    std::string ExportFolder() { return server.Workspace().TemporaryDirectory() + "/Export"; }

    // The archive of a completed export, tested and unpacked by unzip into a fresh folder; the
    // names of its files. The export folder must be gone, and only buffer 0 sent.
    std::set<std::string> Unpack(const Exchange& exchange, const std::string& folder) {
        EXPECT_FALSE(std::filesystem::exists(ExportFolder()));
        EXPECT_EQ(exchange.report.at("State"), "Completed") << exchange.report;
        EXPECT_FALSE(exchange.report.contains("Output"));
        if (exchange.buffers.size() != 1 || exchange.buffers[0].header.at("Index") != 0) {
            ADD_FAILURE() << "One archive in buffer 0 was expected: " << exchange.report;
            return {};
        }
        const std::string unpacked = directory / folder;
        std::filesystem::create_directories(unpacked);
        const std::string archive = unpacked + ".zip";
        WriteFileBytes(archive, exchange.buffers[0].bytes);
        const auto tested = RunCommand({"timeout", Kor::Testing::PatientTimeout(), "unzip", "-t", archive});
        EXPECT_EQ(tested.exitStatus, 0) << "unzip (Debian unzip) must test the archive: " << tested.output;
        const auto extracted =
            RunCommand({"timeout", Kor::Testing::PatientTimeout(), "unzip", "-q", archive, "-d", unpacked});
        EXPECT_EQ(extracted.exitStatus, 0) << extracted.output;
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(unpacked)) {
            names.insert(std::filesystem::relative(entry.path(), unpacked).string());
        }
        return names;
    }

    // The progress records of an exchange under the task's type, as (current, total, step).
    static std::vector<std::tuple<int, int, std::string>> Steps(const Exchange& exchange, const std::string& type) {
        std::vector<std::tuple<int, int, std::string>> steps;
        for (const auto& progress : exchange.progress) {
            const auto& record = progress.at(type);
            steps.emplace_back(record.at("current"), record.at("total"), record.at("step"));
        }
        return steps;
    }

    Sorn::Project project;
    std::int32_t scanCount = 0;
};

// What an independent reader finds in a mesh file: vertices (or points), faces, vertex colours.
struct ReadBack {
    std::int64_t vertices = -1;
    std::int64_t faces = -1;
    std::vector<std::array<double, 3>> colors;
};

// PLY and XYZ files through Open3D's Python module, DAE, GLB, OBJ and STL through assimp's
// command-line tool (raw import), each under a time-out; binary FBX, which Debian's assimp
// cannot read back, by its signature (faces -1). A failing reader fails the test.
ReadBack ReadWithOtherTools(const std::string& path);

} // namespace Kor::Testing
