#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "ProcessingServerFixture.h"
#include "Support/ChildProcess.h"
#include "Support/PathFaults.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Why project 1's record of a change stands unresolved, and how the user mends it.
struct Refusal {
    std::string name;
    // What opening the project then says.
    std::string sentence;
    std::function<void(const Sorn::Workspace&, const std::string& mine)> cause;
    std::function<void(const Sorn::Workspace&, const std::string& mine)> mend;
    // Whether the cause leaves the project's folder one that can be deleted.
    bool removable = true;
};

void PrintTo(const Refusal& row, std::ostream* out) {
    *out << row.name;
}

std::string RecordFolder(const Sorn::Workspace& workspace) {
    return workspace.ProjectChangeDirectory(1) + "/Change";
}

const Refusal refusals[] = {
    {"ARecordThatCannotBeRead", "Cannot read the record of a change in ",
     [](const Sorn::Workspace& workspace, const std::string&) { PathFaults::DenyReading(RecordFolder(workspace)); },
     [](const Sorn::Workspace&, const std::string&) { PathFaults::Clear(); }},
    {"ARecordThatCannotBeJudged", "Cannot tell whether the change that was cut short in ",
     [](const Sorn::Workspace& workspace, const std::string&) {
         PathFaults::DenySearching(workspace.ProjectDirectory(1));
     },
     [](const Sorn::Workspace&, const std::string&) { PathFaults::Clear(); }, false},
    // The scan's place cannot be examined, so the record can be neither judged nor put back.
    {"AScanFolderReplacedByAFile", "Cannot tell whether the change that was cut short in ",
     [](const Sorn::Workspace& workspace, const std::string&) {
         fs::remove_all(workspace.ScanDirectory(1, 1));
         WriteFileBytes(workspace.ScanDirectory(1, 1), "not a scan folder");
     },
     [](const Sorn::Workspace& workspace, const std::string&) {
         fs::remove(workspace.ScanDirectory(1, 1));
         fs::create_directories(workspace.ScanDirectory(1, 1));
     }},
    {"ARecordBehindALink", "Cannot read the record of a change in ",
     [](const Sorn::Workspace& workspace, const std::string& mine) {
         fs::rename(RecordFolder(workspace), mine);
         fs::create_directory_symlink(mine, RecordFolder(workspace));
     },
     [](const Sorn::Workspace& workspace, const std::string& mine) {
         fs::remove(RecordFolder(workspace));
         fs::rename(mine, RecordFolder(workspace));
     }},
};

// A served workspace whose project 1 ("Sample", two scans) was being changed when the engine was
// killed: scan 1 and the project file (renamed "Changed") are replaced, and the record of the
// change stands. Then the row's cause keeps the record from being put back.
class RefusedProject : public ::testing::TestWithParam<Refusal> {
protected:
    RefusedProject() {
        MakeProject();
        EXPECT_EQ(RunInChild([this] { LeaveAChange(); }), 0);
        changedProjectFile = ReadFileBytes(workspace.ProjectFilename(1));
        GetParam().cause(workspace, mine);
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    }

    ~RefusedProject() override { PathFaults::Clear(); }

    void MakeProject() {
        Sorn::Project project(1, "Sample");
        for (std::int32_t scan = 1; scan <= 2; ++scan) {
            fs::create_directories(workspace.ScanDirectory(1, scan));
            WriteFileBytes(workspace.ScanFilename(1, scan), "scan " + std::to_string(scan) + " before");
            project.NewScan(0, scan, "", true, false, {0.5f, 0.5f, 0.5f, 1.0f});
        }
        workspace.SaveProject(project);
    }

    // Ends as a kill would, with the record standing.
    void LeaveAChange() {
        Sorn::ChangeJournal journal(workspace.ProjectChangeScope(1), workspace.ProjectChangeDirectory(1));
        const std::string scan = workspace.ScanFilename(1, 1);
        WriteFileBytes(scan + ".new", "scan 1 after");
        journal.Replacing(scan, scan + ".new");
        fs::rename(scan + ".new", scan);
        auto project = workspace.OpenProject(1);
        project.name = "Changed";
        workspace.SaveProject(project, journal);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    json Send(const std::string& type, const json& input) { return Call(*client, ++index, type, input); }

    static std::set<std::string> Names(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::set<std::string> Projects() const { return Names(workspace.ProjectsDirectory()); }

    TemporaryDirectory directory;
    const std::string mine = directory / "Mine";
    TestProcessingServer server{directory / "Workspace"};
    Sorn::Workspace& workspace = server.Workspace();
    std::string changedProjectFile;
    std::unique_ptr<WebSocketTestClient> client;
    std::int64_t index = 0;
};

// Every task that reads or changes the project by its number, or a file in its folder, refuses
// it with the sentence with which opening it is refused, and makes no copy, archive or rename of
// its half-changed files, sends none of them and writes none. Once the cause is mended, the
// project opens as it was before the change, and its files are served.
TEST_P(RefusedProject, IsRefusedByEveryTaskUntilMended) {
    const auto opening = Send("OpenProject", 1);
    ASSERT_EQ(opening.at("State"), "Failed") << opening;
    const std::string refusal = opening.value("Error", "");
    EXPECT_EQ(refusal.rfind(GetParam().sentence, 0), 0u) << refusal;
    // A link elsewhere in the workspace leads into the project's folder.
    fs::create_directory_symlink("Projects/Project-1", workspace.WorkspaceDirectory() + "/Alias");
    const std::string scan2 = "Projects/Project-1/Scans/Scan-2/Scan-2.ply";
    const struct {
        const char* type;
        json input;
        const char* upload; // the bytes of an upload, none for a task without one
    } tasks[] = {
        {"CopyProject", {{"index", 1}}, nullptr},
        {"CopyProject", {{"index", 1}, {"copyName", "Mine"}}, nullptr},
        {"DownloadProject", 1, nullptr},
        {"SetProject", {{"index", 1}, {"name", "Renamed"}}, nullptr},
        {"DownloadFile", scan2, nullptr},
        {"DownloadFile", "/Projects//Project-1/./Project-1.json", nullptr},
        {"DownloadFile", "Alias/Project-1.json", nullptr},
        {"UploadFile", scan2, "uploaded"},
        {"UploadFile", "Projects/Project-1/notes.txt", "uploaded"},
        {"UploadFile", "Alias/Scans/Scan-2/Scan-2.ply", "uploaded"},
    };
    for (const auto& task : tasks) {
        SCOPED_TRACE(task.type + (" " + task.input.dump()));
        Exchange exchange;
        if (task.upload) {
            exchange.report = CallWithUpload(*client, ++index, task.type, task.input, task.upload);
        } else {
            exchange = CallForBuffers(*client, ++index, task.type, task.input);
        }
        EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
        // A folder that may not be searched hides where a file named in it leads: the workspace
        // refuses the name as not in it before it asks about the project.
        const std::string confinement =
            task.input.is_string() ? ThrownMessage([&] { workspace.ConfinedPath(task.input.get<std::string>()); })
                                   : "no exception";
        EXPECT_EQ(exchange.report.value("Error", ""), confinement == "no exception" ? refusal : confinement);
        EXPECT_TRUE(exchange.buffers.empty()) << "the half-changed files were sent";
    }
    PathFaults::Clear();
    EXPECT_FALSE(fs::exists(workspace.ProjectDirectory(1) + "/notes.txt")) << "an upload was written";
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(1, 2)), "scan 2 before") << "an upload was written";
    fs::remove(workspace.WorkspaceDirectory() + "/Alias");

    GetParam().mend(workspace, mine);
    EXPECT_EQ(Projects(), std::set<std::string>{"Project-1"});
    EXPECT_EQ(ReadFileBytes(workspace.ProjectFilename(1)), changedProjectFile) << "the project file was rewritten";
    const auto opened = Send("OpenProject", 1);
    ASSERT_EQ(opened.at("State"), "Completed") << opened;
    EXPECT_EQ(opened.at("Output").at("name"), "Sample");
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(1, 1)), "scan 1 before");
    EXPECT_EQ(ReadFileBytes(workspace.ScanFilename(1, 2)), "scan 2 before");
    EXPECT_EQ(CallWithUpload(*client, ++index, "UploadFile", "Projects/Project-1/notes.txt", "notes").at("State"),
              "Completed");
    const auto download = CallForBuffers(*client, ++index, "DownloadFile", "Projects/Project-1/notes.txt");
    ASSERT_EQ(download.buffers.size(), 1u) << download.report;
    EXPECT_EQ(download.buffers[0].bytes, "notes");
}

// Files of no project are served while a project is refused, also in folders whose names hold
// no project's number.
TEST_P(RefusedProject, LeavesTheFilesOfNoProjectServed) {
    for (const std::string file : {"Settings/notes.txt", "Projects/Project-0/notes.txt", "Projects/Project-x/notes.txt",
                                   "Projects/Project-1.json", "Projects/Project-99999999999/notes.txt"}) {
        SCOPED_TRACE(file);
        const auto upload = CallWithUpload(*client, ++index, "UploadFile", file, "served");
        EXPECT_EQ(upload.at("State"), "Completed") << upload;
        const auto download = CallForBuffers(*client, ++index, "DownloadFile", file);
        ASSERT_EQ(download.buffers.size(), 1u) << download.report;
        EXPECT_EQ(download.buffers[0].bytes, "served");
    }
    EXPECT_EQ(Send("OpenProject", 1).at("State"), "Failed") << "the project is still refused";
}

// The refused project can be removed all the same: only what keeps any folder from deletion
// refuses that (a folder that cannot be searched cannot be emptied). Nothing behind a link goes.
TEST_P(RefusedProject, CanBeRemoved) {
    const std::size_t linked = fs::exists(mine) ? Names(mine).size() : 0;
    const auto removal = Send("RemoveProjects", json::array({1}));
    if (!GetParam().removable) {
        EXPECT_EQ(removal.at("State"), "Failed") << removal;
        EXPECT_EQ(removal.value("Error", "").rfind("Cannot remove " + workspace.ProjectDirectory(1), 0), 0u) << removal;
        return;
    }
    ASSERT_EQ(removal.at("State"), "Completed") << removal;
    EXPECT_EQ(removal.at("Output"), json::array());
    EXPECT_TRUE(Projects().empty());
    PathFaults::Clear();
    EXPECT_EQ(fs::exists(mine) ? Names(mine).size() : 0, linked);
}

INSTANTIATE_TEST_SUITE_P(Causes, RefusedProject, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
