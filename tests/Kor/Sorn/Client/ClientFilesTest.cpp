/*
 * Checks the client calls that move files, projects, scans and test scans between a local
 * workspace and the engine's. The fixture gives the client a workspace in a temporary directory,
 * and the tests compare both sides on disk or through the client's lists. They also cover calls
 * that must fail: paths outside the workspace, missing files and lists of unequal length, with
 * checks that some of these leave no task, file or scan behind.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// A square pyramid of 5 vertices and 6 triangles.
void WritePyramid(const std::string& path) {
    Geometry::AnyMesh pyramid;
    pyramid.positions = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {5, 5, 8}};
    pyramid.triangles = {{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    Geometry::Asset::WritePLY(path, pyramid);
}

// A client with a local workspace of its own beside the engine's.
class ClientFilesTest : public EngineClientTest {
protected:
    // The base class is built first, so the engine and client can be used here. The body runs
    // after all members are set, when local already holds its path.
    ClientFilesTest() : local(directory / "Local"), served(engine.Workspace()) { client.CreateWorkspace(local); }

    // Must stay declared before local: members are initialised in declaration order, and local is
    // built from this path.
    TemporaryDirectory directory;
    const std::string local;
    // Gives the tests the engine's directory layout, so they can place test scans there without
    // going through the client.
    const Sorn::Workspace served;
};

TEST_F(ClientFilesTest, FilesMoveBetweenTheWorkspacesUnderTheSamePath) {
    // The explicit length of 17 keeps the null byte and the "!" after it; without it the string
    // would stop at 15 characters and the test could not show that binary content survives.
    Sorn::WriteBinary(engine.Workspace() + "/Calibration/Notes/engine.txt", std::string("from the engine\0!", 17));
    // With one argument, the local path names both ends: the part below the workspace root is
    // looked up under the engine's root. With two, as further down, the source is also given as a
    // local path.
    client.DownloadFile(local + "/Calibration/Notes/engine.txt");
    EXPECT_EQ(ReadFileBytes(local + "/Calibration/Notes/engine.txt"), std::string("from the engine\0!", 17));
    client.DownloadFile(local + "/Calibration/Notes/engine.txt", local + "/Copies/engine.txt");
    EXPECT_EQ(ReadFileBytes(local + "/Copies/engine.txt"), ReadFileBytes(local + "/Calibration/Notes/engine.txt"));

    Sorn::WriteBinary(local + "/Calibration/client.bin", std::string(70000, '\x5a'));
    client.UploadFile(local + "/Calibration/client.bin");
    EXPECT_EQ(ReadFileBytes(engine.Workspace() + "/Calibration/client.bin"), std::string(70000, '\x5a'));
}

// A project's archive as the engine gives it comes back as a project of its own, from a file
// anywhere.
TEST_F(ClientFilesTest, UploadProjectAddsTheArchivedProject) {
    const auto index = client.NewProject("Archived").index;
    WritePyramid(directory / "pyramid.ply");
    client.Import(directory / "pyramid.ply", Sorn::Settings::Import{});
    client.CloseProject();
    const auto downloaded = client.Post("DownloadProject", index);
    // The download is posted by hand so that the archive can be taken from the reply's buffer 0 as
    // bytes, without a path in the workspace being involved.
    const auto archive = client.GetBuffer(downloaded, 0, patientMilliseconds);
    client.GetCompletedTask(downloaded, patientMilliseconds);
    // Elsewhere lies beside Local, not inside it. UploadProject accepts that, whereas UploadFile
    // refuses such a path.
    const std::string path = directory / "Elsewhere/archive.zip";
    Sorn::WriteBinary(path, archive.data);

    client.UploadProject(path);
    const auto briefs = client.ListProjects();
    ASSERT_EQ(briefs.size(), 2U);
    // The order of the list is not assumed: with two entries, the uploaded project is the one that
    // does not carry the first project's index.
    const auto& uploaded = briefs.front().index == index ? briefs.back() : briefs.front();
    EXPECT_NE(uploaded.index, index);
    EXPECT_EQ(uploaded.name, "Archived");
    EXPECT_EQ(client.OpenProject(uploaded.index).groups.groups.size(), 1U);
    EXPECT_THROW(client.UploadProject(directory / "missing.zip"), Kor::Exception);
}

// Paths outside the local workspace are refused before anything is sent, the source first.
TEST_F(ClientFilesTest, PathsOutsideTheWorkspaceAreRefusedByName) {
    // The closing slash matters: with a root of /x/Local, the path /x/LocalOther/file.txt begins
    // with /x/Local but not with /x/Local/. The root itself, having no slash at its end, is
    // refused as well.
    const std::string prefix = local + "/";
    const std::string outside = directory / "Elsewhere/file.txt";
    const std::string inside = local + "/Calibration/file.txt";
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Row> rows{
        {"the root itself as source", [&] { client.DownloadFile(local, inside); },
         "Cannot download file from " + local + ".  It is not in the workspace " + prefix + "."},
        {"a source outside", [&] { client.DownloadFile(outside, outside); },
         "Cannot download file from " + outside + ".  It is not in the workspace " + prefix + "."},
        {"a name that only begins like the root", [&] { client.DownloadFile(local + "Other/file.txt", inside); },
         "Cannot download file from " + local + "Other/file.txt.  It is not in the workspace " + prefix + "."},
        {"a destination outside", [&] { client.DownloadFile(inside, outside); },
         "Cannot download file to " + outside + ".  It is not in the workspace " + prefix + "."},
        {"one path outside", [&] { client.DownloadFile(outside); },
         "Cannot download file from " + outside + ".  It is not in the workspace " + prefix + "."},
        {"an upload from outside", [&] { client.UploadFile(outside); },
         "Cannot upload file " + outside + ".  It is not in the workspace " + prefix + "."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ThrownMessage(row.call), row.message);
    }
    EXPECT_FALSE(fs::exists(outside));
    // None of them reached the engine: the first task sent afterwards is the client's first.
    EXPECT_EQ(client.Post("ListProjects").Index(), 0);
}

// An edit of a scan through the engine: the vertex goes with its triangles, and lists of
// different lengths never leave the client.
TEST_F(ClientFilesTest, ImportAndRemoveVerticesEditTheEnginesScan) {
    client.NewProject("Edits");
    const std::string source = directory / "pyramid.ply";
    WritePyramid(source);
    client.Import(source, Sorn::Settings::Import{});
    const auto scan = client.ListScans().at(0).scan;

    // Two scan indexes against one list of vertices: the counts differ, so the call must throw.
    EXPECT_EQ(ThrownMessage([&] { client.RemoveVertices({scan, scan}, {{4}}); }),
              "Assertion failed: scanIndexes.size() == vertexIndexes.size()");
    StreamCapture output(std::cout);
    // Vertex 4 is the apex. The four side triangles use it and go with it, which leaves the 4 base
    // vertices and the 2 base triangles.
    client.RemoveVertices({scan}, {{4}});
    const auto printed = output.Text();
    ASSERT_EQ(printed.rfind("RemoveVertices:\n", 0), 0U) << printed;
    const auto finished = json::parse(printed.substr(printed.find('\n') + 1));
    EXPECT_EQ(finished.at("State"), "Completed");
    // The task's input lists the scans alone; the vertex lists do not appear in it.
    EXPECT_EQ(finished.at("Input"), json({{"scans", {scan}}}));
    const auto mesh = client.ScanData(scan);
    EXPECT_EQ(mesh.vertices_.size(), 4U);
    EXPECT_EQ(mesh.triangles_.size(), 2U);

    EXPECT_THROW(client.Import(directory / "missing.ply", Sorn::Settings::Import{}), Kor::Exception);
    // The failed import must not have added a scan.
    EXPECT_EQ(client.ListScans().size(), 1U);
}

// Both sides' test scans: the agreed index is the larger next index, and removals start locally.
TEST_F(ClientFilesTest, TestScansStayInStepWithTheEngine) {
    // The engine's highest scan is 6, so its next index is 7; the local side below has 2 and 9, so
    // its next is 10. The larger, 10, is what both agree on.
    for (const int index : {1, 2, 6}) {
        fs::create_directories(served.TestScansDirectory() + "/" + Sorn::Workspace::ScanName(index));
    }
    const Sorn::Workspace localWorkspace(local);
    fs::create_directories(localWorkspace.TestScansDirectory() + "/" + Sorn::Workspace::ScanName(2));
    fs::create_directories(localWorkspace.TestScansDirectory() + "/" + Sorn::Workspace::ScanName(9));

    EXPECT_EQ(client.TestScanIndexes(), (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(client.TestScanNames(),
              (std::map<int, std::string>{{1, "Scan-1"}, {2, "Scan-2"}, {6, "Scan-6"}}));
    client.SynchronizeTestScanIndex();
    EXPECT_EQ(client.TestScanIndex(), 10);

    // The result is what remains on the engine. Locally, scan 2 goes, the absent 6 is no error,
    // and 9 stays because it was not named.
    EXPECT_EQ(client.RemoveTestScans({2, 6}), std::vector<int>{1});
    EXPECT_EQ(localWorkspace.TestScanIndexes(), std::vector<int>{9});
    client.ClearTestScans();
    // Clearing also removes scan 9, which existed only on the local side.
    EXPECT_TRUE(localWorkspace.TestScanIndexes().empty());
    EXPECT_TRUE(client.TestScanIndexes().empty());
}

} // namespace
} // namespace Kor::Testing
