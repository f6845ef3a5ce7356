#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/Json.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/MergeResult.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::OpenProject;
namespace TaskInput = Sorn::TaskInput;

// One step of a scenario: an edit as the processing server runs it, or what else happens on disk.
using Step = std::function<void(Sorn::Workspace&, OpenProject&)>;

constexpr std::int32_t scanCount = 4;

WebSocket::Task MakeTask(const std::string& type, const json& input) {
    WebSocket::Task task(1000, type);
    if (!input.is_null()) {
        task["Input"] = input;
    }
    return task;
}

void Quietly(const std::string&, std::int32_t, std::int32_t) {}

std::string BoxBytes(double size) {
    const TemporaryDirectory directory;
    const auto path = directory / "Box.ply";
    Geometry::Mesh(*open3d::geometry::TriangleMesh::CreateBox(size, size, size)).Write(path, true, true, true, true);
    return ReadFileBytes(path);
}

std::string Payload(const std::vector<std::uint32_t>& vertices) {
    std::string bytes(4 * vertices.size(), '\0');
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

Step Smooth() {
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 2}}}});
        open.Smooth(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::Smooth>>(task), Quietly);
    };
}

// Cuts a corner off scans 1 and 2 and every vertex off scan 3, whose group leaves the project.
Step CutScans() {
    return [](Sorn::Workspace&, OpenProject& open) {
        const std::vector<std::string> payloads{Payload({0}), Payload({1, 2}), Payload({0, 1, 2, 3, 4, 5, 6, 7})};
        auto task = MakeTask("RemoveVertices", {{"scans", {1, 2, 3}}});
        open.RemoveVertices(task, Sorn::ReadInput<TaskInput::Request<Sorn::Settings::RemoveVertices>>(task),
                            [&](std::int32_t position) {
                                WebSocket::Buffer buffer;
                                buffer.data = payloads.at(static_cast<std::size_t>(position));
                                return buffer;
                            });
    };
}

Step Undo(std::int32_t count) {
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
    return [](Sorn::Workspace&, OpenProject& open) {
        auto task = MakeTask("AddMergeToProject", nullptr);
        open.AddMerge(task);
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

// A processed scan waits in the temporary area, as scan processing leaves it.
Step ProcessScan() {
    return [](Sorn::Workspace& workspace, OpenProject&) {
        const auto directory = workspace.TemporaryScanDirectory() + "/Scan-9";
        fs::create_directories(directory);
        WriteFileBytes(directory + "/Scan-9.ply", BoxBytes(7));
    };
}

// Scan processing moves the scan into the project, and the scan task records it.
Step NewScan() {
    return [](Sorn::Workspace& workspace, OpenProject& open) {
        Sorn::MoveDirectory(workspace.TemporaryScanDirectory() + "/Scan-9", workspace.ScanDirectory(1, 9));
        auto task = MakeTask("NewScan", nullptr);
        Sorn::ScanDescriptor descriptor;
        descriptor.index = 9;
        open.NewScan(task, {descriptor}, 0);
    };
}

struct Case {
    std::string name;
    std::vector<Step> setup;
    Step edit;
};

void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

// Project 1 with four box scans of different sizes in groups 1 to 4 and a heat map with cached
// results, as files on disk before the engine first starts on them.
void MakeWorkspace(const std::string& root) {
    Sorn::Workspace workspace(root);
    Sorn::Project project(1, "Sample");
    for (std::int32_t scan = 1; scan <= scanCount; ++scan) {
        fs::create_directories(workspace.ScanDirectory(1, scan));
        WriteFileBytes(workspace.ScanFilename(1, scan), BoxBytes(scan));
        project.NewScan(0, scan, "", true, false, {0.5f, 0.25f, 1, 1});
    }
    fs::create_directories(workspace.ProjectHeatMapDirectory(1));
    workspace.SaveProject(project);
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Source.ply", BoxBytes(1));
    WriteFileBytes(workspace.ProjectHeatMapDirectory(1) + "/Distances.bin", std::string(32, '\7'));
}

// The engine starts on the workspace, opens project 1, runs the setup and then, unless told
// otherwise, the edit, killed at the numbered file step when one is given; it ends as a crash
// would, with nothing closed.
int RunEngine(const std::string& root, const Case& row, bool edit, std::int64_t killAt) {
    return RunInChild([&] {
        Sorn::Workspace workspace;
        workspace.Create(root);
        OpenProject open(1, workspace, 1000);
        for (const auto& step : row.setup) {
            step(workspace, open);
        }
        if (edit) {
            if (killAt >= 0) {
                FileFaults::ArmSteps(killAt);
            }
            row.edit(workspace, open);
            FileFaults::Disarm();
        }
        std::cout.flush();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
}

// Group colours are drawn at random for new groups and differ between two runs of one scenario.
void StripColors(json& value) {
    if (value.is_object()) {
        value.erase("color");
    }
    if (value.is_structured()) {
        for (auto& item : value) {
            StripColors(item);
        }
    }
}

// Every entry below the root but the logs: folders, and files by their contents.
using State = std::map<std::string, std::string>;

State DiskState(const std::string& root) {
    State state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto path = fs::relative(entry.path(), root).string();
        if (path.rfind("Logs", 0) == 0) {
            continue;
        }
        if (entry.is_symlink() || !entry.is_regular_file()) {
            state[path] = entry.is_directory() ? "folder" : "other";
            continue;
        }
        std::string bytes = ReadFileBytes(entry.path());
        if (entry.path().extension() == ".json") {
            json document = json::parse(bytes);
            StripColors(document);
            bytes = document.dump();
        }
        state[path] = std::to_string(std::hash<std::string>{}(bytes));
    }
    return state;
}

// The engine starts again on the workspace, as after the crash, and opens every project it
// lists; then the disk as it stands.
State Restart(const std::string& root) {
    const int status = RunInChild([&] {
        Sorn::Workspace workspace;
        workspace.Create(root);
        for (const auto& brief : workspace.ListProjects()) {
            EXPECT_NO_THROW(OpenProject(brief.index, workspace, 1000)) << "project " << brief.index;
        }
        EXPECT_TRUE(fs::is_empty(workspace.TemporaryDirectory())) << "the temporary area is left with files";
    });
    EXPECT_EQ(status, 0) << "the workspace does not start or a project does not open";
    return DiskState(root);
}

std::string Difference(const State& state, const State& reference) {
    std::string text;
    for (const auto& [path, value] : state) {
        const auto other = reference.find(path);
        if (other == reference.end()) {
            text += "\n    + " + path;
        } else if (other->second != value) {
            text += "\n    ~ " + path;
        }
    }
    for (const auto& [path, value] : reference) {
        if (state.count(path) == 0) {
            text += "\n    - " + path;
        }
    }
    return text;
}

class ChangeCrashTest : public ::testing::TestWithParam<Case> {};

// The edit is killed at each of its file steps in turn, from the first to the last, and the engine
// started again: the workspace then holds the project exactly as before the edit or exactly as
// after it, every listed project opens, and nothing is left on disk that neither state has.
TEST_P(ChangeCrashTest, AKilledEditLeavesTheProjectAsBeforeOrAsAfter) {
    const Case& row = GetParam();
    const TemporaryDirectory directory;
    const std::string original = directory / "Original";
    const std::string root = directory / "Workspace";
    MakeWorkspace(original);
    const auto fresh = [&] {
        fs::remove_all(root);
        fs::copy(original, root, fs::copy_options::recursive);
    };

    fresh();
    ASSERT_EQ(RunEngine(root, row, false, -1), 0);
    const State before = Restart(root);
    fresh();
    ASSERT_EQ(RunEngine(root, row, true, -1), 0);
    const State after = Restart(root);
    ASSERT_NE(before, after) << "the edit changes nothing";

    int asBefore = 0;
    int asAfter = 0;
    for (std::int64_t step = 0;; ++step) {
        ASSERT_LT(step, 1000) << "the edit never ends";
        fresh();
        const int status = RunEngine(root, row, true, step);
        if (status == 0) {
            break;
        }
        ASSERT_EQ(status, 128 + SIGKILL);
        const State state = Restart(root);
        if (state == before) {
            ++asBefore;
        } else if (state == after) {
            ++asAfter;
        } else {
            ADD_FAILURE() << "killed at file step " << step << ", the workspace is neither as before nor as after."
                          << "\n  Against before:" << Difference(state, before)
                          << "\n  Against after:" << Difference(state, after);
        }
    }
    // The kills struck on both sides of the moment at which the edit stands.
    EXPECT_GT(asBefore, 0);
    EXPECT_GT(asAfter, 0);
}

const std::vector<Step> fourActions{CutScans(), Smooth(), CopyGroups(), TransformGroup()};

std::vector<Step> Then(std::vector<Step> steps, const Step& step) {
    steps.push_back(step);
    return steps;
}

INSTANTIATE_TEST_SUITE_P(Edits, ChangeCrashTest,
                         ::testing::Values(Case{"SmoothingOfFourScans", {}, Smooth()},
                                           Case{"UndoOfASmoothingOfFourScans", {Smooth()}, Undo(1)},
                                           Case{"RemoveVerticesFromThreeScansEmptyingOne", {}, CutScans()},
                                           Case{"UndoOfACutASmoothingACopyAndAMove", fourActions, Undo(4)},
                                           Case{"RedoOfThem", Then(fourActions, Undo(4)), Redo(4)},
                                           Case{"CopyGroups", {}, CopyGroups()}, Case{"Import", {}, Import()},
                                           Case{"AddMergeToProject", {WriteMerge()}, AddMerge()},
                                           Case{"SetProject", {}, Rename()},
                                           Case{"RemoveProjects", {}, RemoveProject()},
                                           Case{"NewScan", {ProcessScan()}, NewScan()}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
