#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"
#include "ProcessingServerFixture.h"

namespace fs = std::filesystem;
using Kor::Geometry::AnyMesh;
using Kor::Sorn::Descriptors::CheckedRecordCount;
using Kor::Sorn::Descriptors::CheckTriangleIndices;
using Kor::Testing::Call;
using Kor::Testing::CallForBuffers;
using Kor::Testing::Exchange;
using Kor::Testing::ServedClientTest;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::Values;
using Kor::Testing::WebSocketTestClient;
using Kor::Testing::WriteFileBytes;
using nlohmann::json;
using Layout = Kor::Sorn::Descriptors::ScanData::Buffer;

namespace {

// Three triangles over five vertices, with every vertex attribute, per-corner texture
// coordinates and a texture image beside the file.
AnyMesh TexturedMesh() {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {4, 1, 3}};
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}};
    mesh.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}};
    mesh.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5f, 0.5f}};
    mesh.triangles = {{1, 4, 2}, {0, 1, 2}, {2, 3, 0}};
    // Each corner's coordinates name its vertex (u) and its triangle (v): 10 u and 10 v.
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        for (const auto vertex : mesh.triangles[t]) {
            mesh.faceUVs.push_back({static_cast<float>(vertex) / 10, static_cast<float>(t) / 10});
        }
    }
    mesh.texture = "Texture-0.png";
    return mesh;
}

class ScanDataTest : public ServedClientTest {
protected:
    ScanDataTest() {
        auto project = Kor::Sorn::Project(1, "Sample");
        project.NewScan(0, 2, "Front", true, false, {});
        fs::create_directories(server.Workspace().ScansDirectory(1));
        server.Workspace().SaveProject(project);
        const auto scan = server.Workspace().ScanFilename(1, 2);
        fs::create_directories(fs::path(scan).parent_path());
        Kor::Geometry::Asset::WritePLY(scan, TexturedMesh());
        WriteFileBytes(fs::path(scan).parent_path() / "Texture-0.png", texture);
        EXPECT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
    }

    // The request's buffers and final report; every layout is the one the output lists at the
    // buffer's index and passes the checks that readers run before touching the bytes.
    Exchange Request(const std::string& type, const json& input) {
        auto exchange = CallForBuffers(client, ++index, type, input);
        if (exchange.report.at("State") != "Completed") {
            return exchange;
        }
        // Empty lists are left out of the output.
        const auto layouts = exchange.report.at("Output").value("buffers", json::array());
        EXPECT_EQ(layouts.size(), exchange.buffers.size());
        for (std::size_t i = 0; i < exchange.buffers.size() && i < layouts.size(); ++i) {
            const auto& header = exchange.buffers[i].header;
            EXPECT_EQ(header.at("Index"), i);
            EXPECT_EQ(header.at("Descriptor"), layouts[i]);
            EXPECT_EQ(header.at("Task").at("Index"), index);
            EXPECT_NO_THROW(CheckedRecordCount(layouts[i].get<Layout>(), exchange.buffers[i].bytes.size()));
        }
        return exchange;
    }

    static std::vector<std::string> Types(const Exchange& exchange) {
        std::vector<std::string> types;
        for (const auto& layout : exchange.report.at("Output").value("buffers", json::array())) {
            types.push_back(layout.at("components").at(0).at("type"));
        }
        return types;
    }

    const std::string texture = "not really a PNG, sent as stored";
};

TEST_F(ScanDataTest, BuffersComeInTheFixedOrderWhateverTheRequest) {
    struct Case {
        const char* name;
        json buffers;
        std::vector<std::string> types;
        std::vector<std::size_t> sizes;
    };
    // Without UV the two triangles of the quad and the triangle share the five vertices; with
    // UV (or All) every triangle corner becomes a vertex of its own.
    const Case cases[] = {
        {"triangle before position", {"Triangle", "Position"}, {"Position", "Triangle"}, {5 * 12, 3 * 12}},
        {"everything, listed backwards",
         {"Texture", "Triangle", "Quality", "UV", "Color", "Normal", "Position"},
         {"Position", "Normal", "Color", "UV", "Texture", "Triangle"},
         {9 * 12, 9 * 12, 9 * 12, 9 * 8, 32, 3 * 12}},
        {"all", {"All"}, {"Position", "Normal", "Color", "UV", "Texture", "Triangle"},
         {9 * 12, 9 * 12, 9 * 12, 9 * 8, 32, 3 * 12}},
        {"repeated and overlapping", {"Color", "All", "Color", "Position"},
         {"Position", "Normal", "Color", "UV", "Texture", "Triangle"},
         {9 * 12, 9 * 12, 9 * 12, 9 * 8, 32, 3 * 12}},
        {"normals and colours", {"Color", "Normal"}, {"Normal", "Color"}, {5 * 12, 5 * 12}},
        {"quality, which scans never have", {"Quality"}, {}, {}},
        {"nothing", json::array(), {}, {}},
    };
    for (const auto& row : cases) {
        const auto exchange = Request("ScanData", {{"index", 2}, {"buffers", row.buffers}});
        ASSERT_EQ(exchange.report.at("State"), "Completed") << row.name << exchange.report;
        EXPECT_EQ(Types(exchange), row.types) << row.name;
        std::vector<std::size_t> sizes;
        for (const auto& buffer : exchange.buffers) {
            sizes.push_back(buffer.bytes.size());
        }
        EXPECT_EQ(sizes, row.sizes) << row.name;
        const auto& output = exchange.report.at("Output");
        EXPECT_EQ(output.at("index"), 2) << row.name;
        EXPECT_EQ(output.at("name"), "Front") << row.name;
        EXPECT_TRUE(output.value("mean", json::array()).empty() && output.value("stddev", json::array()).empty() &&
                    output.value("axisAlignedBoundingBox", json::array()).empty())
            << row.name;
    }
}

TEST_F(ScanDataTest, AUVRequestGivesEveryTriangleCornerAVertexOfItsOwn) {
    const auto mesh = TexturedMesh();
    const auto exchange = Request("ScanData", {{"index", 2}, {"buffers", {"Position", "UV", "Triangle"}}});
    ASSERT_EQ(exchange.buffers.size(), 3U) << exchange.report;
    const auto positions = Values<float>(exchange.buffers[0].bytes);
    const auto uvs = Values<float>(exchange.buffers[1].bytes);
    const auto triangles = Values<std::uint32_t>(exchange.buffers[2].bytes);
    ASSERT_EQ(triangles.size(), 9U);
    ASSERT_EQ(positions.size(), 27U);
    ASSERT_EQ(uvs.size(), 18U);
    for (std::uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(triangles[i], i);
        // The corner's coordinates travel with the position of the vertex they belong to.
        const auto vertex = static_cast<std::size_t>(std::lround(uvs[2 * i] * 10));
        ASSERT_LT(vertex, mesh.positions.size()) << i;
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(positions[3 * i + axis], mesh.positions[vertex][axis]) << i;
        }
        // Vertices 3t to 3t + 2 are the corners of triangle t.
        EXPECT_EQ(std::lround(uvs[2 * i + 1] * 10), i / 3) << i;
        EXPECT_EQ(vertex, mesh.triangles[i / 3][i % 3]) << i;
    }
}

// Asked for positions and triangles only, a textured mesh keeps its shared vertices, and
// quads arrive as two triangles each.
TEST_F(ScanDataTest, WithoutUVTheVerticesStayShared) {
    auto mesh = TexturedMesh();
    mesh.faceUVs.clear();
    mesh.triangles = {{1, 4, 2}};
    mesh.quads = {{0, 1, 2, 3}};
    Kor::Geometry::Asset::WritePLY(server.Workspace().ScanFilename(1, 2), mesh);
    const auto exchange = Request("ScanData", {{"index", 2}, {"buffers", {"Triangle", "Position"}}});
    ASSERT_EQ(exchange.buffers.size(), 2U) << exchange.report;
    const auto positions = Values<float>(exchange.buffers[0].bytes);
    const auto triangles = Values<std::uint32_t>(exchange.buffers[1].bytes);
    ASSERT_EQ(positions.size(), 15U);
    for (std::size_t v = 0; v < 5; ++v) {
        EXPECT_EQ(positions[3 * v], mesh.positions[v][0]);
    }
    EXPECT_EQ(triangles, (std::vector<std::uint32_t>{1, 4, 2, 0, 1, 2, 2, 3, 0}));
}

TEST_F(ScanDataTest, StatisticsAreThoseOfThePositionsSent) {
    // Mean of the five vertices: (8/5, 5/5, 3/5).
    struct Case {
        const char* name;
        json metadata;
        std::vector<float> mean, stddev, box;
    };
    const std::vector<float> mean{1.6f, 1.0f, 0.6f};
    const std::vector<float> stddev{1.4966630f, 0.8944272f, 1.2f};
    const std::vector<float> box{0, 0, 0, 4, 2, 3};
    const Case cases[] = {
        {"standard deviation alone also gives the mean", {"StdDev"}, mean, stddev, {}},
        {"mean alone", {"Mean"}, mean, {}, {}},
        {"box alone", {"AxisAlignedBoundingBox"}, {}, {}, box},
        {"all, repeated and out of order", {"AxisAlignedBoundingBox", "StdDev", "Mean", "StdDev"}, mean, stddev, box},
    };
    for (const auto& row : cases) {
        const auto exchange = Request("ScanData", {{"index", 2}, {"metadata", row.metadata}});
        ASSERT_EQ(exchange.report.at("State"), "Completed") << row.name << exchange.report;
        const auto& output = exchange.report.at("Output");
        const std::pair<const char*, const std::vector<float>*> expected[] = {
            {"mean", &row.mean}, {"stddev", &row.stddev}, {"axisAlignedBoundingBox", &row.box}};
        for (const auto& [key, values] : expected) {
            const auto got = output.value(key, json::array()).get<std::vector<float>>();
            ASSERT_EQ(got.size(), values->size()) << row.name << " " << key;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i], (*values)[i], 1e-5) << row.name << " " << key << " " << i;
            }
        }
        EXPECT_TRUE(exchange.buffers.empty()) << row.name;
    }
}

TEST_F(ScanDataTest, TexturesOutsideTheScanDirectoryAreNeverSent) {
    const auto scan = server.Workspace().ScanFilename(1, 2);
    fs::create_directories(directory / "Outside");
    WriteFileBytes(directory / "Outside/secret.png", "secret");
    auto mesh = TexturedMesh();
    const struct {
        const char* name;
        std::string texture;
    } cases[] = {
        {"a relative path out", "../../../../../Outside/secret.png"},
        {"an absolute path", directory / "Outside/secret.png"},
    };
    for (const auto& row : cases) {
        mesh.texture = row.texture;
        Kor::Geometry::Asset::WritePLY(scan, mesh);
        const auto exchange = Request("ScanData", {{"index", 2}, {"buffers", {"All"}}});
        ASSERT_EQ(exchange.report.at("State"), "Completed") << row.name << exchange.report;
        EXPECT_EQ(Types(exchange), (std::vector<std::string>{"Position", "Normal", "Color", "UV", "Triangle"}))
            << row.name;
        for (const auto& buffer : exchange.buffers) {
            EXPECT_EQ(buffer.bytes.find("secret"), std::string::npos) << row.name;
        }
    }
    // A texture of the scan's own that is missing fails the task.
    mesh.texture = "Missing.png";
    Kor::Geometry::Asset::WritePLY(scan, mesh);
    const auto exchange = Request("ScanData", {{"index", 2}, {"buffers", {"Texture"}}});
    EXPECT_EQ(exchange.report.at("State"), "Failed");
    EXPECT_NE(exchange.report.at("Error").get<std::string>().find("Missing.png"), std::string::npos);

    // A link beside the mesh is never followed, whether it leads out or to a file of the scan's
    // own: the texture fails with the link's sentence instead of being left out unsaid.
    const std::string folder = fs::path(scan).parent_path();
    fs::create_symlink(directory / "Outside/secret.png", folder + "/out.png");
    WriteFileBytes(folder + "/own.png", "own");
    fs::create_symlink(folder + "/own.png", folder + "/in.png");
    for (const std::string link : {"out.png", "in.png"}) {
        mesh.texture = link;
        Kor::Geometry::Asset::WritePLY(scan, mesh);
        const auto linked = Request("ScanData", {{"index", 2}, {"buffers", {"All"}}});
        EXPECT_EQ(linked.report.at("State"), "Failed") << link;
        EXPECT_EQ(linked.report.value("Error", ""), "Cannot use " + folder + "/" + link + ": " + folder + "/" + link +
                                                        " is a symbolic link, which is never followed.");
        for (const auto& buffer : linked.buffers) {
            EXPECT_EQ(buffer.bytes.find("secret"), std::string::npos) << link;
        }
    }
}

TEST_F(ScanDataTest, RequestsThatNameNoMeshFailWithTheCalledPartsError) {
    const struct {
        const char* name;
        const char* type;
        json input;
        const char* error;
    } cases[] = {
        {"unknown scan", "ScanData", {{"index", 9}}, "Cannot find scan with index 9."},
        {"scan index 0", "ScanData", {{"index", 0}}, "The scan index must be positive."},
        {"missing test scan", "TestScanData", {{"index", 4}}, "Scan-4.ply"},
        {"no input", "ScanData", json(), "key 'Input' not found"},
        {"unknown buffer name", "ScanData", {{"index", 2}, {"buffers", {"Everything"}}}, "Everything"},
    };
    for (const auto& row : cases) {
        const auto report = row.input.is_null() ? Call(client, ++index, row.type)
                                                : CallForBuffers(client, ++index, row.type, row.input).report;
        EXPECT_EQ(report.at("State"), "Failed") << row.name;
        EXPECT_NE(report.value("Error", "").find(row.error), std::string::npos) << row.name << " " << report;
    }
    WebSocketTestClient other(server.LocalPort());
    const auto report = CallForBuffers(other, 1, "ScanData", {{"index", 2}}).report;
    EXPECT_EQ(report.at("State"), "Failed");
    EXPECT_EQ(report.at("Error"), "No project is open.");
}

TEST_F(ScanDataTest, TestScansAreNamedByTheirIndex) {
    const auto file = server.Workspace().TestScanFilename(7);
    fs::create_directories(fs::path(file).parent_path());
    Kor::Geometry::Asset::WritePLY(file, TexturedMesh());
    const auto exchange = Request("TestScanData", {{"index", 7}, {"buffers", {"Position"}}});
    ASSERT_EQ(exchange.report.at("State"), "Completed") << exchange.report;
    EXPECT_EQ(exchange.report.at("Output").at("name"), "Scan-7");
    EXPECT_EQ(exchange.report.at("Output").at("index"), 7);
    EXPECT_EQ(Values<float>(exchange.buffers.at(0).bytes).size(), 15U);
}

// Meshes that others wrote: the buffers hold what Open3D reads from the same files. Our reader
// takes binary files only; text files of the models are first written in binary by Open3D.
TEST_F(ScanDataTest, BuffersOfForeignFilesEqualOpen3DsArrays) {
    const fs::path models = "/usr/share/assimp/models/PLY";
    const struct {
        const char* file;
        bool rewrite;
    } cases[] = {{"cube_binary.ply", false}, {"points.ply", true},      {"cube.ply", true},
                 {"cube_uv.ply", true},      {"float-color.ply", true}};
    int testScan = 10;
    for (const auto& [file, rewrite] : cases) {
        ASSERT_TRUE(fs::exists(models / file)) << "The assimp test models are missing: " << models / file;
        const auto target = server.Workspace().TestScanFilename(++testScan);
        fs::create_directories(fs::path(target).parent_path());
        open3d::geometry::TriangleMesh theirs;
        if (rewrite) {
            ASSERT_TRUE(open3d::io::ReadTriangleMesh(models / file, theirs, {})) << file;
            ASSERT_TRUE(open3d::io::WriteTriangleMesh(target, theirs, false, false, true, true, false)) << file;
        } else {
            fs::copy_file(models / file, target);
        }
        theirs.Clear();
        ASSERT_TRUE(open3d::io::ReadTriangleMesh(target, theirs, {})) << file;
        const auto exchange = Request("TestScanData", {{"index", testScan}, {"buffers", {"Position", "Normal", "Color", "Triangle"}}});
        ASSERT_EQ(exchange.report.at("State"), "Completed") << file << exchange.report;
        std::map<std::string, std::vector<float>> floats;
        std::vector<std::uint32_t> triangles;
        const auto types = Types(exchange);
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (types[i] == "Triangle") {
                triangles = Values<std::uint32_t>(exchange.buffers[i].bytes);
            } else {
                floats[types[i]] = Values<float>(exchange.buffers[i].bytes);
            }
        }
        const std::pair<const char*, const std::vector<Eigen::Vector3d>*> arrays[] = {
            {"Position", &theirs.vertices_}, {"Normal", &theirs.vertex_normals_}, {"Color", &theirs.vertex_colors_}};
        for (const auto& [type, values] : arrays) {
            const auto& ours = floats[type];
            ASSERT_EQ(ours.size(), values->size() * 3) << file << " " << type;
            for (std::size_t i = 0; i < values->size(); ++i) {
                for (int axis = 0; axis < 3; ++axis) {
                    ASSERT_NEAR(ours[3 * i + axis], (*values)[i][axis], 1e-6) << file << " " << type << " " << i;
                }
            }
        }
        ASSERT_EQ(triangles.size(), theirs.triangles_.size() * 3) << file;
        for (std::size_t t = 0; t < theirs.triangles_.size(); ++t) {
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(triangles[3 * t + k], static_cast<std::uint32_t>(theirs.triangles_[t][k])) << file << " " << t;
            }
        }
    }
}

} // namespace
