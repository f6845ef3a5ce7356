#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/System.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "LinkedEngine.h"
#include "Support/Patience.h"
#include "Support/PortProgram.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

constexpr std::int32_t scanCount = 4;

// Project 1 with four sphere scans, large enough that an undo of a cut takes a while, and a heat
// map with cached results.
void MakeWorkspace(const std::string& root) {
    Sorn::Workspace workspace(root);
    Sorn::Project project(1, "Spheres");
    for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
        Geometry::Mesh mesh(*open3d::geometry::TriangleMesh::CreateSphere(10.0 + scan, 120));
        mesh.ComputeVertexNormals();
        fs::create_directories(workspace.ScanDirectory(1, scan));
        mesh.Write(workspace.ScanFilename(1, scan), true, true, true, true);
        project.NewScan(0, scan, "", true, false, {0.5f, 0.25f, 1, 1});
    }
    fs::create_directories(workspace.ProjectHeatMapDirectory(1));
    workspace.SaveProject(project);
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Distances.bin", std::string(32, '\7'));
}

std::unique_ptr<PortProgram> StartEngine(const std::string& root) {
    return std::make_unique<PortProgram>(
        std::vector<std::string>{KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", root});
}

// Every other vertex of a scan of the workspace's project.
std::string EveryOtherVertex(const std::string& root, std::int32_t scan) {
    const Geometry::Mesh mesh(Sorn::Workspace(root).ScanFilename(1, scan));
    std::vector<std::uint32_t> vertices;
    for (std::uint32_t vertex = 0; vertex < mesh.vertices_.size(); vertex += 2) {
        vertices.push_back(vertex);
    }
    std::string bytes(4 * vertices.size(), '\0');
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

void Require(const json& report) {
    ASSERT_EQ(report.at("State"), "Completed") << report.dump();
}

enum class Moment { BeforeTheUndo, OnceTheUndoStarted, AfterTheUndo };

// The engine smooths every scan, cuts every other vertex away, which leaves no triangle and takes
// the scans' groups out of the project, and undoes both; it is killed with SIGKILL at the moment
// given, then started again to open the project. The disk of the workspace then.
WorkspaceState UndoAndKill(const std::string& root, Moment moment) {
    MakeWorkspace(root);
    auto engine = StartEngine(root);
    {
        UserInterface ui(engine->Port());
        Require(ui.Call(1, "OpenProject", 1));
        Require(ui.Call(2, "Smooth", {{"selection", {{"mode", "all"}}}}));
        std::vector<std::int32_t> scans;
        for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
            scans.push_back(scan);
        }
        const json cut{{"Index", 3}, {"Type", "RemoveVertices"}, {"Input", {{"scans", scans}}}};
        ui.Client().SendText(json{{"Task", cut}}.dump());
        for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
            const auto bytes = EveryOtherVertex(root, scan);
            ui.Client().SendText(json{{"Buffer", {{"Index", scan - 1}, {"Size", bytes.size()}, {"Task", cut}}}}.dump());
            ui.Client().SendBinary(bytes);
        }
        Require(ui.Final(3));
        if (moment != Moment::BeforeTheUndo) {
            ui.Send(4, "UndoProjectActions", 2);
        }
        if (moment == Moment::AfterTheUndo) {
            Require(ui.Final(4));
        } else if (moment == Moment::OnceTheUndoStarted) {
            for (;;) {
                const auto frame = json::parse(ui.Client().NextText());
                const auto task = frame.value("Task", json::object());
                if (task.value("Index", 0) == 4 && task.value("State", "") != "Received") {
                    break;
                }
            }
        }
        // Killed while the connection still holds the project open: on a closed connection the
        // engine closes the project, and would end the undo's work before the kill.
        engine.reset();
    }

    engine = StartEngine(root);
    {
        UserInterface ui(engine->Port());
        EXPECT_EQ(ui.Call(1, "ListProjects").at("Output").size(), 1U);
        Require(ui.Call(2, "OpenProject", 1));
        Require(ui.Call(3, "CloseProject"));
    }
    engine.reset();
    EXPECT_TRUE(fs::is_empty(root + "/Temporary"));
    return ReadWorkspaceState(root, {"Logs", "Temporary"});
}

// sornengine itself, killed with SIGKILL while it undoes a cut and a smoothing of four scans, and
// started again: the project is exactly as before the undo or exactly as after it.
TEST(EngineCrashTest, AnEngineKilledDuringAnUndoStartsAgainWithTheProjectAsBeforeOrAsAfter) {
    const TemporaryDirectory directory;
    const auto before = UndoAndKill(directory / "Before", Moment::BeforeTheUndo);
    const auto after = UndoAndKill(directory / "After", Moment::AfterTheUndo);
    ASSERT_NE(after, before);
    const auto killed = UndoAndKill(directory / "Killed", Moment::OnceTheUndoStarted);
    EXPECT_TRUE(killed == before || killed == after)
        << "Against before:" << StateDifference(killed, before) << "\nAgainst after:" << StateDifference(killed, after);
}

// A project whose last scan was removed is stored without any group, while the scan's folder stays
// for an undo until the project closes. An engine killed then, and started again, lists the
// project and opens it empty, and its start-up deletes the folder that no group names.
TEST(EngineCrashTest, AProjectThatLostItsLastScanListsAndOpensEmptyAfterItsEngineIsKilled) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string mesh = directory / "Box.ply";
    Geometry::Mesh(*open3d::geometry::TriangleMesh::CreateBox(1, 1, 1)).Write(mesh, true, true, true, true);
    const std::string bytes = ReadFileBytes(mesh);
    const Sorn::Workspace workspace(root);
    auto engine = StartEngine(root);
    std::int32_t project = 0;
    std::string scan;
    {
        UserInterface ui(engine->Port());
        const auto created = ui.Call(1, "NewProject", "Solo");
        ASSERT_NO_FATAL_FAILURE(Require(created));
        project = created.at("Output").at("index").get<std::int32_t>();
        const json import{{"Index", 2}, {"Type", "Import"}, {"Input", {{"name", "Part"}}}};
        ui.Client().SendText(json{{"Task", import}}.dump());
        ui.Client().SendText(json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", import}}}}.dump());
        ui.Client().SendBinary(bytes);
        const auto imported = ui.Final(2);
        ASSERT_NO_FATAL_FAILURE(Require(imported));
        const json& groups = imported.at("Output").at("groups").at("groups");
        ASSERT_EQ(groups.size(), 1U) << imported.dump();
        ASSERT_NO_FATAL_FAILURE(Require(ui.Call(3, "RemoveGroups", json::array({groups[0].at("index")}))));
        // Looked at and killed while the connection still holds the project open: on a closed
        // connection the engine closes the project, which deletes the removed scan's folder.
        scan = workspace.ScanDirectory(project, 1);
        ASSERT_TRUE(fs::exists(workspace.ScanFilename(project, 1)))
            << "The removed scan went before its project closed.";
        ASSERT_FALSE(json::parse(ReadFileBytes(workspace.ProjectFilename(project))).contains("groups"));
        engine.reset();
    }

    engine = StartEngine(root);
    UserInterface ui(engine->Port());
    const auto listed = ui.Call(1, "ListProjects");
    ASSERT_NO_FATAL_FAILURE(Require(listed));
    ASSERT_EQ(listed.at("Output").size(), 1U) << listed.dump();
    EXPECT_EQ(listed.at("Output")[0].at("name"), "Solo");
    const auto opened = ui.Call(2, "OpenProject", project);
    ASSERT_NO_FATAL_FAILURE(Require(opened));
    EXPECT_EQ(opened.at("Output").at("name"), "Solo");
    EXPECT_EQ(opened.at("Output").value("groups", json::object()).value("groups", json::array()), json::array());
    EXPECT_FALSE(fs::exists(scan));
}

// A second engine started on a workspace that an engine serves ends at once, naming the
// workspace, and leaves it to the first: its start-up would empty the temporary area under the
// first one, whose undo of a smoothing then failed.
TEST(EngineCrashTest, ASecondEngineOnAWorkspaceInUseIsRefusedAndTheFirstUndoesAsBefore) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    MakeWorkspace(root);
    const auto original = ReadFileBytes(Sorn::Workspace(root).ScanFilename(1, 1));
    const auto engine = StartEngine(root);
    UserInterface ui(engine->Port());
    Require(ui.Call(1, "OpenProject", 1));
    ui.Send(2, "Smooth", {{"selection", {{"mode", "all"}}}});
    Require(ui.Final(2));
    ASSERT_FALSE(ReadFileBytes(Sorn::Workspace(root).ScanFilename(1, 1)) == original)
        << "The smoothing changed nothing.";

    // Both standard streams, to see that the message is all it writes; one that serves instead is
    // stopped after a minute, so that the test fails rather than waits for it.
    const auto second =
        RunCommand({"timeout", Kor::Testing::PatientTimeout(), "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                    KOR_SORNENGINE_PROGRAM, "--port", "0", "--workspace", root});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.output, "Cannot start the engine: The workspace " + root + " is in use by another engine.\n");

    ui.Send(3, "UndoProjectActions", 1);
    Require(ui.Final(3));
    EXPECT_TRUE(ReadFileBytes(Sorn::Workspace(root).ScanFilename(1, 1)) == original)
        << "The undo did not restore the scan.";
}

} // namespace
} // namespace Kor::Testing
