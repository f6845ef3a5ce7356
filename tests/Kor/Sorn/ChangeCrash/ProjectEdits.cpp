/*
 * Builds a small workspace on disk and supplies the edits that the crash tests run on it. Each
 * edit is a closure that makes a task, reads its input back through the engine's own reader and
 * calls the open project, or works on the workspace's files directly. Some steps build on others:
 * an undo needs an edit before it, and NewScan needs the folder that ProcessScan writes. The
 * functions that kill an edit run it in a child process, which dies just before a chosen rename,
 * so that the parent can go on with the files as they were left.
 */
#include "ProjectEdits.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/Zip.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/MergeResult.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

using Sorn::OpenProject;
namespace TaskInput = Sorn::TaskInput;

namespace {

// MakeWorkspace and WriteMerge share this count, and the kill of scan 4's exchange counts on scan
// 4 being the last.
constexpr std::int32_t scanCount = 4;

WebSocket::Task MakeTask(const std::string& type, const json& input) {
    WebSocket::Task task(1000, type);
    // A null input leaves the task without an "Input" key at all, as AddMerge and NewScan need it.
    if (!input.is_null()) {
        task["Input"] = input;
    }
    return task;
}

void Quietly(const std::string&, std::int32_t, std::int32_t) {}

// Kills this process just before its rename to a path that ends so, as a crash there would.
void KillBeforeRenameTo(const std::string& suffix) {
    FileFaults::HoldRenameTo(suffix);
    // The held rename blocks the thread that runs the edit, so another thread has to strike.
    // SIGKILL ends the whole process, not just this thread, and no destructor or exit handler
    // runs.
    std::thread([] {
        if (FileFaults::WaitUntilHeld(60000)) {
            std::raise(SIGKILL);
        }
        // Reached when no rename was held in time: the edit may then run to its end, and
        // KillAnEdit sees a status of 0 instead of a kill.
        FileFaults::Release();
    }).detach();
}

// The mesh is written to a path, so the bytes take a detour through a folder that is deleted on
// return, after they have been read.
std::string BoxBytes(double size) {
    const TemporaryDirectory directory;
    const auto path = directory / "Box.ply";
    Geometry::Mesh(*open3d::geometry::TriangleMesh::CreateBox(size, size, size)).Write(path, true, true, true, true);
    return ReadFileBytes(path);
}

// Packs the vertex indexes as four bytes each in the machine's own byte order: {1, 2} becomes 8
// bytes.
std::string Payload(const std::vector<std::uint32_t>& vertices) {
    std::string bytes(4 * vertices.size(), '\0');
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

} // namespace

void MakeWorkspace(const std::string& root) {
    Sorn::Workspace workspace(root);
    Sorn::Project project(1, "Sample");
    for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
        fs::create_directories(workspace.ScanDirectory(1, scan));
        // The scan's number is its box's side, 1 to 4, so no two scans hold the same mesh and a
        // file put back in the wrong place shows up.
        WriteFileBytes(workspace.ScanFilename(1, scan), BoxBytes(scan));
        project.NewScan(0, scan, "", true, false, {0.5f, 0.25f, 1, 1});
    }
    fs::create_directories(workspace.ProjectHeatMapDirectory(1));
    // Saved only after the loop, so that the project's file lists all the scans.
    workspace.SaveProject(project);
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Source.ply", BoxBytes(1));
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Distances.bin", std::string(32, '\7'));
}

Step Smooth() {
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 2}}}});
        open.Smooth(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::Smooth>>(task), Quietly);
    };
}

Step CutScans() {
    return [](Sorn::Workspace&, OpenProject& open) {
        // The payload's position is the scan's place in the task's list. A box has eight vertices,
        // so scan 1 loses one, scan 2 loses two, and scan 3, with 0 to 7, loses all of them.
        const std::vector<std::string> payloads{Payload({0}), Payload({1, 2}), Payload({0, 1, 2, 3, 4, 5, 6, 7})};
        auto task = MakeTask("RemoveVertices", {{"scans", {1, 2, 3}}});
        open.RemoveVertices(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::RemoveVertices>>(task),
                            [&](std::int32_t position) {
                                WebSocket::Buffer buffer;
                                // A request for a fourth payload throws here instead of passing
                                // for an empty cut.
                                buffer.data = payloads.at(static_cast<std::size_t>(position));
                                return buffer;
                            });
    };
}

Step Undo(std::int32_t count) {
    // The count is captured by value, since the step runs after this function has returned.
    return [count](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("UndoProjectActions", count);
        open.Undo(task, Sorn::ReadInput<std::optional<Sorn::Settings::ActionCount>>(task));
    };
}

Step Redo(std::int32_t count) {
    return [count](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("RedoProjectActions", count);
        open.Redo(task, Sorn::ReadInput<std::optional<Sorn::Settings::ActionCount>>(task));
    };
}

Step CopyGroups() {
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("CopyGroups", {{"sourceIndexes", {2, 4}}});
        open.CopyGroups(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::CopyGroups>>(task), Quietly);
    };
}

Step TransformGroup() {
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("TransformGroup", {{"index", 1}, {"translation", {5, 0, 0}}});
        open.TransformGroup(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::Group>>(task));
    };
}

Step Import() {
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("Import", {{"name", "Part"}});
        WebSocket::Buffer buffer;
        buffer.data = BoxBytes(3);
        open.Import(task, buffer, Quietly);
    };
}

Step ImportNestedArchive() {
    return [](Sorn::Workspace&, OpenProject& open) {
        const TemporaryDirectory directory;
        const std::string box = directory / "Files/sub/deep/Box.ply";
        fs::create_directories(fs::path(box).parent_path());
        WriteFileBytes(box, BoxBytes(3));
        // The archive lies beside "Files", not in it, and "Files" is the base of the names inside,
        // which leaves "sub/deep/Box.ply" for the box.
        const std::string archive = directory / "Nested.zip";
        ZipFiles(archive, {box}, directory / "Files", [](unsigned long, const std::vector<std::string>&) {});
        auto task = MakeTask("Import", {{"name", "Part"}});
        WebSocket::Buffer buffer;
        buffer.data = ReadFileBytes(archive);
        open.Import(task, buffer, Quietly);
    };
}

Step WriteMerge() {
    return [](Sorn::Workspace& workspace, OpenProject&) {
        std::vector<Sorn::Merge::Scan> scans;
        for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
            scans.push_back({workspace.ScanFilename(1, scan), {0, 0, 0}, {0, 0, 0}, {}});
        }
        WriteMergeResult(workspace.ProjectMergeDirectory(1), scans, Sorn::Merge::textured);
    };
}

Step AddMerge() {
    // Takes up the merge result in the project's merge directory, so a step such as WriteMerge has
    // to run first.
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("AddMergeToProject", nullptr);
        open.AddMerge(task);
    };
}

Step MergeScans(std::int32_t faceCount) {
    return [faceCount](Sorn::Workspace& workspace, OpenProject& open) {
        Sorn::Merge merge(workspace, open.project.index);
        const auto scans =
            Sorn::Merge::SelectedScans({Sorn::Settings::ScanSelection::all, {}}, open.project, workspace);
        Sorn::Settings::Merge::Simplify simplify;
        simplify.faceCount = faceCount;
        // Both totals are set before either stage runs, and the simplifying comes after the
        // combining whose result it reduces.
        merge.CombineProgressTotal(scans);
        merge.SimplifyProgressTotal(simplify);
        merge.Combine(scans, [](const std::string&) {});
        merge.Simplify(simplify, Quietly);
    };
}

Step MakeHeatMap() {
    return [](Sorn::Workspace& workspace, OpenProject& open) {
        const auto sources = Sorn::HeatMap::Scans({1}, open.project, workspace);
        const auto targets = Sorn::HeatMap::Scans({2}, open.project, workspace);
        Sorn::HeatMap heatMap(workspace, open.project.index, sources, targets, 0.0f);
        // The result is dropped; the call is here for the statistics.
        heatMap.Descriptor();
    };
}

Step Rename() {
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("SetProject", {{"name", "Renamed"}});
        open.Set(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::Project>>(task));
    };
}

Step RemoveProject() {
    return [](Sorn::Workspace& workspace, OpenProject&) { workspace.RemoveProjects({1}); };
}

Step CopyProject() {
    return [](Sorn::Workspace& workspace, OpenProject&) { workspace.CopyProject(1, ""); };
}

Step ProcessScan() {
    return [](Sorn::Workspace& workspace, OpenProject&) {
        const auto directory = workspace.TemporaryScanDirectory() + "/Scan-9";
        fs::create_directories(directory);
        // A side of 7 sets this scan apart from the boxes of MakeWorkspace and of the imports.
        WriteFileBytes(directory + "/Scan-9.ply", BoxBytes(7));
    };
}

Step NewScan() {
    return [](Sorn::Workspace& workspace, OpenProject& open) {
        // The folder moves first, so that the project never records a scan whose files are not yet
        // in place.
        Sorn::MoveDirectory(workspace.TemporaryScanDirectory() + "/Scan-9", workspace.ScanDirectory(1, 9));
        auto task = MakeTask("NewScan", nullptr);
        Sorn::ScanDescriptor descriptor;
        descriptor.index = 9;
        open.NewScan(task, {descriptor}, 0);
    };
}

namespace {

// Project 1 as MakeWorkspace makes it, after the steps given first, and then the edit killed just
// before its rename to a path that ends so, which leaves its record in the project's change
// directory. The scans as the edit found them are copied to the folder given.
void KillAnEdit(const std::string& root, const std::string& scansBefore, const std::vector<Step>& before,
                const std::string& killedAt, const Step& edit, bool exchangeUnsupported) {
    MakeWorkspace(root);
    const int status = RunInChild([&] {
        // Set inside the child, before the workspace starts, so that the steps given first run
        // under the same condition as the edit.
        FileFaults::SetExchangeUnsupported(exchangeUnsupported);
        Sorn::Workspace workspace;
        workspace.Create(root);
        OpenProject open(1, workspace, 1000);
        for (const auto& step : before) {
            step(workspace, open);
        }
        fs::copy(workspace.ScansDirectory(1), scansBefore, fs::copy_options::recursive);
        // Armed only now, because an earlier step may rename to the same ending: a smoothing makes
        // the very undo copies that its undo exchanges.
        KillBeforeRenameTo(killedAt);
        edit(workspace, open);
        // Reached only if the kill never struck; the status 0 then fails the check below.
        _exit(0);
    });
    // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137. A failed
    // assertion leaves only this function, so callers check for fatal failures themselves.
    ASSERT_EQ(status, 128 + SIGKILL);
    // A kill outside the recorded change would leave no record, and the tests built on this would
    // then prove nothing.
    ASSERT_TRUE(Sorn::ChangeJournal::Left(Sorn::Workspace(root).ProjectChangeDirectory(1)));
}

} // namespace

// The smoothing is a step before the edit, so the copied scans are the smoothed ones, which
// putting the undo back must bring about again.
void KillAnUndoOfASmoothing(const std::string& root, const std::string& smoothed, bool exchangeUnsupported) {
    // Scan 4's undo copy, the fourth that the smoothing made; or, through the spare, scan 4's
    // file, which comes back last.
    KillAnEdit(root, smoothed, {Smooth()}, exchangeUnsupported ? "/Scan-4/Scan-4.ply" : "/UndoScan-3.ply", Undo(1),
               exchangeUnsupported);
}

void KillACutOfScans(const std::string& root, const std::string& scansBefore) {
    // Scan 1's old mesh, on its way into the change directory.
    KillAnEdit(root, scansBefore, {}, "/Replaced-0.ply", CutScans(), false);
}

// Differs from KillACutOfScans only in the path's ending, which picks an earlier rename of the
// same cut.
void KillACutOfScansBeforeItsFirstExchange(const std::string& root, const std::string& scansBefore) {
    // The exchange names scan 1's file as its target.
    KillAnEdit(root, scansBefore, {}, "/Scan-1/Scan-1.ply", CutScans(), false);
}

} // namespace Kor::Testing
