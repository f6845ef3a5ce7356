#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/Zip.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "ProcessingServerFixture.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// How long the server waits for a silent upload here, in place of a minute.
constexpr int uploadTimeoutMilliseconds = 1000;

// Every report of a task until its final one, "Started" ones with progress included.
std::vector<json> CallForReports(WebSocketTestClient& client, std::int64_t index, const std::string& type,
                                 const json& input) {
    client.SendText(json{{"Task", {{"Index", index}, {"Type", type}, {"Input", input}}}}.dump());
    return ReportsUntilFinal(client);
}

// The names under which the progress reports of a task came, each once.
std::set<std::string> ProgressNames(const std::vector<json>& reports) {
    std::set<std::string> names;
    for (const auto& report : reports) {
        const auto progress = report.value("Progress", json::object());
        for (const auto& entry : progress.items()) {
            names.insert(entry.key());
        }
    }
    return names;
}

std::string Payload(const std::vector<std::uint32_t>& vertices) {
    std::string bytes(4 * vertices.size(), '\0');
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

// How many triangles of a unit box do not use the vertex.
long TrianglesOfUnitBoxWithout(std::uint32_t vertex) {
    const Geometry::Mesh box(*open3d::geometry::TriangleMesh::CreateBox(1, 1, 1));
    return std::count_if(box.triangles_.begin(), box.triangles_.end(), [&](const Eigen::Vector3i& t) {
        return t[0] != static_cast<int>(vertex) && t[1] != static_cast<int>(vertex) && t[2] != static_cast<int>(vertex);
    });
}

class ShortWaitServer : public TestProcessingServer {
public:
    explicit ShortWaitServer(const std::string& root) : TestProcessingServer(root, uploadTimeoutMilliseconds) {}
    // For a test that must outwait a loaded machine; before its first task.
    void WaitForUploads(int milliseconds) { _uploadTimeoutMilliseconds = milliseconds; }
};

// A served workspace with project 1, whose scans the tests lay out before they open it, and a
// server that waits for uploads only a short time.
class ScanOperationsTest : public ServedClientTestWith<ShortWaitServer> {
protected:
    ScanOperationsTest() : project(1, "Sample") {}

    // Writes the mesh as the scan's file and adds its scan group with the pose under the parent.
    std::int32_t AddScan(std::int32_t scan, const open3d::geometry::TriangleMesh& mesh,
                         const RigidTransform& pose = {}, std::int32_t parent = 0) {
        fs::create_directories(server.Workspace().ScanDirectory(1, scan));
        Geometry::Mesh(mesh).Write(server.Workspace().ScanFilename(1, scan), true, true, true, true);
        auto& group = project.NewScan(parent, scan, "", true, false, {});
        group.rotation = RotationVector(pose.rotation);
        group.translation = pose.translation;
        return group.index;
    }

    void Open() {
        fs::create_directories(server.Workspace().ScansDirectory(1));
        server.Workspace().SaveProject(project);
        ASSERT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
    }

    std::string ProjectFile() {
        std::string bytes;
        Sorn::ReadBinary(server.Workspace().ProjectFilename(1), bytes);
        return bytes;
    }

    static std::shared_ptr<open3d::geometry::TriangleMesh> Box(double x, double y, double z) {
        return open3d::geometry::TriangleMesh::CreateBox(x, y, z);
    }

    Sorn::Project project;
};

// Four point pairs carried by the motion, as the point-based rough alignment takes them.
json PointPairs(const RigidTransform& motion) {
    const cv::Vec3d points[] = {{0, 0, 0}, {40, 0, 5}, {0, 30, -10}, {10, 20, 35}};
    json values = json::array();
    for (const auto& p : points) {
        const cv::Vec3d q = motion.rotation * p + motion.translation;
        for (const double v : {p[0], p[1], p[2], q[0], q[1], q[2]}) {
            values.push_back(v);
        }
    }
    return values;
}

// The transform comes back as a rotation vector and a translation, reported under
// "Align scans", and the project is left as it was.
TEST_F(ScanOperationsTest, AlignAnswersTheRotationVectorAndTranslation) {
    const auto source = AddScan(1, *Box(10, 20, 30));
    const auto target = AddScan(2, *Box(10, 20, 30));
    Open();
    const auto before = ProjectFile();
    const struct {
        const char* name;
        cv::Vec3d rotation;
        cv::Vec3d translation;
    } rows[] = {{"a shift", {0, 0, 0}, {5, -2, 3}}, {"a turn and a shift", {0.1, -0.2, 0.5}, {1, 2, 3}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json request{{"source", source},
                           {"target", target},
                           {"rough",
                            {{"method", "Points"},
                             {"points", {{"points", PointPairs(RigidTransform(row.rotation, row.translation))},
                                         {"useAllPoints", true}}}}}};
        const auto reports = CallForReports(client, ++index, "Align", request);
        const auto& report = reports.back();
        ASSERT_EQ(report.at("State"), "Completed") << report;
        const auto& output = report.at("Output");
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(output.at("rotation").at(i).get<double>(), row.rotation[i], 1e-5);
            EXPECT_NEAR(output.at("translation").at(i).get<double>(), row.translation[i], 1e-4);
        }
        // Picked pairs match no scan points, so there is no fit to tell.
        EXPECT_FALSE(output.contains("matchedFraction")) << output;
        EXPECT_FALSE(output.contains("inlierRmse")) << output;
        EXPECT_EQ(ProgressNames(reports), std::set<std::string>{"Align scans"});
        for (const auto& progress : reports) {
            EXPECT_FALSE(progress.contains("Progress") && progress.contains("Input"))
                << "A progress report echoed the request: " << progress;
        }
    }
    EXPECT_EQ(ProjectFile(), before);
}

// A step that matched the scans' points adds how well they fit to the answer, beside the
// transform; picked pairs that leave the pose open fail the task.
TEST_F(ScanOperationsTest, AlignAnswersTellTheFitOfMatchedScans) {
    const auto sphere = open3d::geometry::TriangleMesh::CreateSphere(20, 30);
    sphere->ComputeVertexNormals();
    const auto source = AddScan(1, *sphere, RigidTransform(cv::Vec3d(0, 0, 0.02), cv::Vec3d(0.4, -0.2, 0.1)));
    const auto target = AddScan(2, *sphere);
    Open();
    const json icp{
        {"source", source}, {"target", target}, {"fine", {{"method", "ICP"}, {"icp", {{"matchDistance", 2}}}}}};
    const auto report = CallForReports(client, ++index, "Align", icp).back();
    ASSERT_EQ(report.at("State"), "Completed") << report;
    const auto& output = report.at("Output");
    EXPECT_EQ(output.at("rotation").size(), 3U);
    EXPECT_EQ(output.at("translation").size(), 3U);
    EXPECT_GE(output.at("matchedFraction").get<double>(), 0.95) << output;
    EXPECT_LE(output.at("matchedFraction").get<double>(), 1.0) << output;
    EXPECT_GE(output.at("inlierRmse").get<double>(), 0.0) << output;
    EXPECT_LT(output.at("inlierRmse").get<double>(), 0.5) << output;

    json samePlace = json::array();
    for (int pair = 0; pair < 4; ++pair) {
        for (const double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
            samePlace.push_back(v);
        }
    }
    const json points{{"source", source},
                      {"target", target},
                      {"rough", {{"method", "Points"}, {"points", {{"points", samePlace}, {"useAllPoints", true}}}}}};
    const auto refused = CallForReports(client, ++index, "Align", points).back();
    EXPECT_EQ(refused.at("State"), "Failed") << refused;
    EXPECT_EQ(refused.value("Error", ""), "Cannot run alignment.  The point pairs do not determine a pose: their "
                                          "points lie on one line or at one place.");
}

// The corners of the cube from -1 to 1 mapped by the 16 values of "transform".
std::vector<cv::Vec3d> MappedCorners(const json& output) {
    const auto m = output.at("transform").get<std::vector<double>>();
    std::vector<cv::Vec3d> corners;
    for (const double x : {-1.0, 1.0}) {
        for (const double y : {-1.0, 1.0}) {
            for (const double z : {-1.0, 1.0}) {
                corners.emplace_back(m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
                                     m[8] * x + m[9] * y + m[10] * z + m[11]);
            }
        }
    }
    return corners;
}

// Whether every point lies within the distance of one of the others.
bool AllNear(const std::vector<cv::Vec3d>& points, const std::vector<cv::Vec3d>& others, double distance) {
    return std::all_of(points.begin(), points.end(), [&](const cv::Vec3d& p) {
        return std::any_of(others.begin(), others.end(), [&](const cv::Vec3d& q) { return cv::norm(p - q) < distance; });
    });
}

std::vector<cv::Vec3d> BoxCorners(const cv::Vec3d& low, const cv::Vec3d& high) {
    std::vector<cv::Vec3d> corners;
    for (const double x : {low[0], high[0]}) {
        for (const double y : {low[1], high[1]}) {
            for (const double z : {low[2], high[2]}) {
                corners.emplace_back(x, y, z);
            }
        }
    }
    return corners;
}

// The box is measured in world coordinates over the vertices that triangles use, and its
// transform maps the corners of the cube from -1 to 1 onto the box's corners, also for a flat
// card, whose box has no thickness.
TEST_F(ScanOperationsTest, BoundingBoxMapsTheCubeOntoTheBox) {
    auto box = Box(2, 4, 6);
    box->vertices_.emplace_back(1000, 1000, 1000);  // used by no triangle
    const auto atOrigin = AddScan(1, *box);
    const auto moved = AddScan(2, *Box(2, 4, 6), RigidTransform(cv::Vec3d(0, 0, 0), cv::Vec3d(10, 0, 0)));
    open3d::geometry::TriangleMesh card;
    card.vertices_ = {{0, 0, 0}, {8, 0, 0}, {8, 5, 0}, {0, 5, 0}};
    card.triangles_ = {{0, 1, 2}, {0, 2, 3}};
    const auto flat = AddScan(3, card, RigidTransform(cv::Vec3d(0.3, 0, 0), cv::Vec3d(0, 0, 2)));
    Open();
    const RigidTransform cardPose(cv::Vec3d(0.3, 0, 0), cv::Vec3d(0, 0, 2));
    std::vector<cv::Vec3d> cardCorners;
    for (const auto& v : card.vertices_) {
        cardCorners.push_back(cardPose.rotation * cv::Vec3d(v.x(), v.y(), v.z()) + cardPose.translation);
    }

    const struct {
        const char* name;
        std::int32_t group;
        bool axisAligned;
        std::vector<cv::Vec3d> corners;
        std::array<double, 3> sortedSizes;
    } rows[] = {
        {"axis-aligned", atOrigin, true, BoxCorners({0, 0, 0}, {2, 4, 6}), {2, 4, 6}},
        {"oriented", atOrigin, false, BoxCorners({0, 0, 0}, {2, 4, 6}), {2, 4, 6}},
        {"a moved group", moved, true, BoxCorners({10, 0, 0}, {12, 4, 6}), {2, 4, 6}},
        {"a flat card", flat, false, cardCorners, {0, 5, 8}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json request{{"selection", {{"groups", {row.group}}}}, {"axisAligned", row.axisAligned}};
        const auto reports = CallForReports(client, ++index, "BoundingBox", request);
        ASSERT_EQ(reports.size(), 2U) << "no progress is sent";
        const auto& report = reports.back();
        ASSERT_EQ(report.at("State"), "Completed") << report;
        const auto& output = report.at("Output");
        ASSERT_EQ(output.at("transform").size(), 16U);
        EXPECT_EQ(output.at("transform")[12], 0);
        EXPECT_EQ(output.at("transform")[15], 1);
        auto sizes = output.at("size").get<std::vector<double>>();
        std::sort(sizes.begin(), sizes.end());
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(sizes[i], row.sortedSizes[i], 1e-6);
        }
        const auto corners = MappedCorners(output);
        EXPECT_TRUE(AllNear(corners, row.corners, 1e-6)) << output;
        EXPECT_TRUE(AllNear(row.corners, corners, 1e-6)) << output;
        if (row.axisAligned) {
            EXPECT_EQ(output.at("rotation"), json({1, 0, 0, 0, 1, 0, 0, 0, 1}));
        }
    }

    const auto empty = Call(client, ++index, "BoundingBox", json{{"selection", {{"groups", json::array()}}}, {"axisAligned", false}});
    EXPECT_EQ(empty.at("State"), "Failed");
    EXPECT_EQ(empty.at("Error"), "Cannot create oriented bounding box with fewer than 4 points.");
}

// Both report under their own progress names on a task that does not echo the request.
TEST_F(ScanOperationsTest, SmoothAndCopyGroupsReportUnderTheirNames) {
    auto sphere = open3d::geometry::TriangleMesh::CreateSphere(10, 10);
    sphere->ComputeVertexNormals();
    const auto first = AddScan(1, *sphere);
    AddScan(2, *sphere);
    Open();

    const auto smooth = CallForReports(client, ++index, "Smooth", json{{"selection", {{"mode", "all"}}}});
    ASSERT_EQ(smooth.back().at("State"), "Completed") << smooth.back();
    EXPECT_EQ(ProgressNames(smooth), std::set<std::string>{"Smooth scans"});
    EXPECT_EQ(smooth[smooth.size() - 2].at("Progress").at("Smooth scans").at("total"), 2);

    const auto copy = CallForReports(client, ++index, "CopyGroups", json{{"sourceIndexes", {first}}});
    ASSERT_EQ(copy.back().at("State"), "Completed") << copy.back();
    EXPECT_EQ(ProgressNames(copy), std::set<std::string>{"Copy groups"});
    EXPECT_TRUE(fs::exists(server.Workspace().ScanFilename(1, 3)));
}

// Buffer i goes with the i-th listed scan. A buffer too short for one index and indexes past the
// mesh remove nothing they do not name; a scan whose buffer does not come is skipped.
TEST_F(ScanOperationsTest, RemoveVerticesTakesWhatTheBuffersNameAndSkipsMissingOnes) {
    for (std::int32_t scan = 1; scan <= 3; ++scan) {
        AddScan(scan, *Box(1, 1, 1));
    }
    Open();

    const json task{{"Index", ++index}, {"Type", "RemoveVertices"}, {"Input", {{"scans", {1, 2, 3}}}}};
    client.SendText(json{{"Task", task}}.dump());
    const std::string buffers[] = {"abc", Payload({0, 8, 1000000, 0xFFFFFFFF}), Payload({5})};
    for (int i = 0; i < 3; ++i) {
        client.SendText(json{{"Buffer", {{"Index", i}, {"Size", buffers[i].size()}, {"Task", task}}}}.dump());
        client.SendBinary(buffers[i]);
    }
    auto report = ReportsUntilFinal(client).back();
    ASSERT_EQ(report.at("State"), "Completed") << report;
    const json expected{{{"index", 1}, {"vertices", 8}, {"triangles", 12}},
                        {{"index", 2}, {"vertices", 7}, {"triangles", TrianglesOfUnitBoxWithout(0)}},
                        {{"index", 3}, {"vertices", 7}, {"triangles", TrianglesOfUnitBoxWithout(5)}}};
    EXPECT_EQ(report.at("Output").at("scans"), expected);

    // Only buffer 2 comes: scan 1 waits in vain, scan 2 is skipped at once and scan 3 is cut. A
    // wait for every listed scan would outlast the client's patience many times over.
    std::vector<std::int32_t> scans{1, 2, 3};
    for (int i = 0; i < 30; ++i) {
        scans.push_back(1 + i % 2);
    }
    const json partial{{"Index", ++index}, {"Type", "RemoveVertices"}, {"Input", {{"scans", scans}}}};
    client.SendText(json{{"Task", partial}}.dump());
    const auto one = Payload({1});
    client.SendText(json{{"Buffer", {{"Index", 2}, {"Size", one.size()}, {"Task", partial}}}}.dump());
    client.SendBinary(one);
    report = ReportsUntilFinal(client).back();
    ASSERT_EQ(report.at("State"), "Completed") << report;
    const auto& entries = report.at("Output").at("scans");
    ASSERT_EQ(entries.size(), scans.size());
    EXPECT_EQ(entries[0], json({{"index", 0}, {"vertices", 0}, {"triangles", 0}}));
    EXPECT_EQ(entries[1], json({{"index", 0}, {"vertices", 0}, {"triangles", 0}}));
    EXPECT_EQ(entries[2].at("index"), 3);
    EXPECT_EQ(entries[2].at("vertices"), 6);
}

// The buffers of all listed scans are awaited outside the handler lane, not only the first:
// another client is answered while a later one trickles in, and the task then takes it. A scan
// that does not exist takes no buffer and costs no wait.
TEST_F(ScanOperationsTest, RemoveVerticesAwaitsEveryBufferOutsideTheHandlerLane) {
    server.WaitForUploads(600000);
    AddScan(1, *Box(1, 1, 1));
    AddScan(2, *Box(1, 1, 1));
    Open();
    const json task{{"Index", ++index}, {"Type", "RemoveVertices"}, {"Input", {{"scans", {1, 99, 2}}}}};
    client.SendText(json{{"Task", task}}.dump());
    const auto first = Payload({0});
    const auto last = Payload({5});
    client.SendText(json{{"Buffer", {{"Index", 0}, {"Size", first.size()}, {"Task", task}}}}.dump());
    client.SendBinary(first);
    client.SendText(json{{"Buffer", {{"Index", 2}, {"Size", last.size()}, {"Task", task}}}}.dump());
    client.SendBinary(last.substr(0, 1));

    WebSocketTestClient other(server.LocalPort());
    EXPECT_EQ(Call(other, 1, "GetProtocolInfo").at("State"), "Completed");
    client.SendBinary(last.substr(1));
    const auto report = ReportsUntilFinal(client).back();
    ASSERT_EQ(report.at("State"), "Completed") << report;
    const json expected{{{"index", 1}, {"vertices", 7}, {"triangles", TrianglesOfUnitBoxWithout(0)}},
                        {{"index", 0}, {"vertices", 0}, {"triangles", 0}},
                        {{"index", 2}, {"vertices", 7}, {"triangles", TrianglesOfUnitBoxWithout(5)}}};
    EXPECT_EQ(report.at("Output").at("scans"), expected);
}

// An archive of models made by other tools comes in over the wire and each model with triangles
// becomes a scan; without an upload the task fails after the wait and changes nothing.
TEST_F(ScanOperationsTest, ImportTakesAnUploadedArchiveOfOtherToolsModels) {
    const std::string models = "/usr/share/assimp/models";
    ASSERT_TRUE(fs::exists(models)) << "install assimp-testmodels (scripts/install-dependencies.sh)";
    Open();
    const std::vector<std::string> entries{"PLY/cube.ply", "OBJ/box.obj", "STL/sphereWithHole.stl", "OBJ/testpoints.obj"};
    std::vector<std::string> files;
    for (const auto& entry : entries) {
        files.push_back(models + "/" + entry);
    }
    const std::string archive = directory / "models.zip";
    ZipFiles(archive, files, models, [](unsigned long, const std::vector<std::string>&) {});
    std::string bytes;
    Sorn::ReadBinary(archive, bytes);

    const json task{{"Index", ++index}, {"Type", "Import"}, {"Input", {{"name", "Models"}}}};
    client.SendText(json{{"Task", task}}.dump());
    client.SendText(json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", task}}}}.dump());
    client.SendBinary(bytes);
    const auto reports = ReportsUntilFinal(client);
    const auto& report = reports.back();
    ASSERT_EQ(report.at("State"), "Completed") << report;
    EXPECT_EQ(ProgressNames(reports), std::set<std::string>{"Import"});
    std::set<std::string> imported;
    for (const auto& entry : report.at("Output").at("imported")) {
        imported.insert(entry.at("file").get<std::string>());
    }
    EXPECT_EQ(imported, (std::set<std::string>{"PLY/cube.ply", "OBJ/box.obj", "STL/sphereWithHole.stl"}));
    ASSERT_EQ(report.at("Output").at("ignored").size(), 1U);
    EXPECT_EQ(report.at("Output").at("ignored")[0].at("file"), "OBJ/testpoints.obj");
    const auto listed = Call(client, ++index, "ListScans");
    EXPECT_EQ(listed.at("Output").size(), 3U) << listed;

    const auto before = ProjectFile();
    const auto missing = Call(client, ++index, "Import", json::object());
    EXPECT_EQ(missing.at("State"), "Failed");
    EXPECT_EQ(missing.at("Error").get<std::string>().rfind("Data transfer timeout for task buffer 0 : ", 0), 0U)
        << missing;
    EXPECT_EQ(ProjectFile(), before);
}

} // namespace
} // namespace Kor::Testing
