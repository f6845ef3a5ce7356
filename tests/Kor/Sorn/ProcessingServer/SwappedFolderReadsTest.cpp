#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Kor/Core/Unzip.h"
#include "Kor/Core/Zip.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Workspace/StagedProject.h"
#include "ProcessingServerFixture.h"
#include "Support/FakeCommands.h"
#include "Support/FileFaults.h"
#include "Support/OpenWatch.h"
#include "Support/SwapSweep.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Project 1, one scan, as the workspace holds it ("Mine") and as the user's folder outside it
// holds files of the same names with other bytes ("Theirs"). The scan's parameters carry the
// old "steps" key, which opening a project rewrites.
struct ProjectFiles {
    std::string name;
    Geometry::AnyMesh mesh;
    std::string parameters;
};

ProjectFiles Files(const std::string& name, float offset) {
    ProjectFiles files{name, {}, R"({"settings": {"turntable": {"steps": )" + std::to_string(int(offset)) + "}}}"};
    files.mesh.positions = {{offset, 0, 0}, {offset + 1, 0, 0}, {offset, 1, 0}};
    files.mesh.triangles = {{0, 1, 2}};
    return files;
}

const ProjectFiles mine = Files("Mine", 1);
const ProjectFiles theirs = Files("Theirs", 7);

// The files of the log folders and the camera calibration that a log export reads, and those of
// the names that it writes, each holding the name of its side.
const std::string logFile = "Logs/info.20260101-000000.1";
const std::string logImage = "Logs/Images/Capture-0.png";
const std::string cameraFile = "Calibration/Cameras/Cameras.json";

void WriteLogs(const std::string& root, const ProjectFiles& files) {
    for (const std::string& file : {logFile, logImage, cameraFile, std::string("Logs/Profile/Cameras.json"),
                                    std::string("Logs/Profile/Kernel.txt")}) {
        fs::create_directories(fs::path(root + "/" + file).parent_path());
        // A JSON text, which the camera files are.
        WriteFileBytes(root + "/" + file, "\"" + files.name + " " + file + "\"");
    }
}

void Write(const std::string& root, const ProjectFiles& files) {
    Sorn::Workspace workspace(root);
    fs::create_directories(workspace.ScanDirectory(1, 1));
    fs::create_directories(workspace.TemporaryDirectory());
    Sorn::Project project(1, files.name);
    project.NewScan(0, 1, "Front", true, false, {});
    workspace.SaveProject(project);
    Geometry::Asset::WritePLY(workspace.ScanFilename(1, 1), files.mesh);
    WriteFileBytes(workspace.ScanParametersFilename(1, 1), files.parameters);
    WriteLogs(root, files);
}

// Project 1 of the workspace's own files as a project archive, which UploadProject unpacks.
const std::string& MyArchive() {
    static const std::string bytes = [] {
        const TemporaryDirectory directory;
        Write(directory / "Workspace", mine);
        const std::string archive = directory / "Project.zip";
        ZipDirectory(archive, directory / "Workspace/Projects/Project-1", [](unsigned long, const auto&) {});
        return ReadFileBytes(archive);
    }();
    return bytes;
}

// The bytes of a file of the workspace before any task ran, by its path below the root.
std::string MyBytes(const std::string& mineRoot, const std::string& relative) {
    return ReadFileBytes(mineRoot + "/" + relative);
}

// What one run gave: the task's answer, and where the run's folders lie.
struct TaskRun {
    Exchange exchange;
    std::string root;      // the workspace
    std::string mineRoot;  // the workspace as it was before the task
    std::string theirRoot; // the outside files, laid out as a workspace
};

// A refusal is an answer when it names the link with the one sentence for a link, and names
// nothing that only the outside folder holds (its project and test scan, or a number after them).
std::string Refusal(const TaskRun& run) {
    const std::string error = run.exchange.report.value("Error", "");
    const bool named = error.find(" is a symbolic link, which is never followed.") != std::string::npos;
    if (!named) {
        return "failed without naming the link: " + error;
    }
    for (const char* outside : {"Project-97", "Scan-7"}) {
        if (error.find(outside) != std::string::npos) {
            return "named what the outside folder holds: " + error;
        }
    }
    return "";
}

bool Completed(const TaskRun& run) {
    return run.exchange.report.value("State", "") == "Completed";
}

// One buffer holding the workspace's own file, or a refusal naming the link.
std::string SentMine(const TaskRun& run, const std::string& relative) {
    if (!Completed(run)) {
        return Refusal(run);
    }
    if (run.exchange.buffers.size() != 1) {
        return "sent " + std::to_string(run.exchange.buffers.size()) + " buffers";
    }
    return run.exchange.buffers[0].bytes == MyBytes(run.mineRoot, relative) ? "" : "sent other bytes than the file's";
}

// The names of the projects that a listing answered with, and where one is not the workspace's.
std::string ListedMine(const TaskRun& run) {
    if (!Completed(run)) {
        return Refusal(run);
    }
    for (const auto& brief : run.exchange.report.at("Output")) {
        if (brief.value("name", "").find(theirs.name) != std::string::npos) {
            return "listed the outside project file: " + brief.dump();
        }
    }
    return "";
}

// The output of a task that answers with the workspace's own test scans, or a refusal naming the link.
std::string AnsweredMine(const TaskRun& run, const json& output) {
    if (!Completed(run)) {
        return Refusal(run);
    }
    const json answered = run.exchange.report.value("Output", json());
    return answered == output ? "" : "answered " + answered.dump();
}

// A task on project 1, and how it is judged: "" when the answer holds only the workspace's own
// files, or is a refusal that names the link, else what is wrong with it.
struct ReadTask {
    std::string name;
    // The places exchanged with the link in turn, below the root.
    std::vector<std::string> places;
    // What the client asks before the swap is armed, if anything.
    std::function<void(WebSocketTestClient&, std::int64_t&)> prepare;
    std::function<Exchange(WebSocketTestClient&, std::int64_t&)> send;
    std::function<std::string(const TaskRun&)> judge;
    // Whether the run may open or read nothing at all in the user's folder, even files whose
    // bytes never reach the answer.
    bool watchReads = false;
};

void PrintTo(const ReadTask& row, std::ostream* out) {
    *out << row.name;
}

const std::string projectFile = "Projects/Project-1/Project-1.json";
const std::string scanFile = "Projects/Project-1/Scans/Scan-1/Scan-1.ply";
// The folder that an upload unpacks its archive into, before it becomes a project.
const std::string staged = Sorn::StagedProject::NamePrefix();

// The archive that the task sent, as a file beside the workspace.
std::string SentArchive(const TaskRun& run, const std::string& name) {
    const std::string archive = run.root + "/../" + name;
    WriteFileBytes(archive, run.exchange.buffers.at(0).bytes);
    return archive;
}

Exchange Send(WebSocketTestClient& client, std::int64_t& index, const std::string& type, const json& input) {
    return CallForBuffers(client, ++index, type, input);
}

// Whether a file below the folder, reached without following a link, holds the outside files' name.
std::string HoldsTheirs(const std::string& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink() &&
            ReadFileBytes(entry.path().string()).find(theirs.name) != std::string::npos) {
            return entry.path().string();
        }
    }
    return "";
}

// The log archive holds the workspace's own log file, log image and camera calibration, and
// nothing of the outside files; no archive is left in the temporary directory, and nothing of the
// outside files came into the workspace.
std::string ExportedMyLogs(const TaskRun& run) {
    if (const std::string brought = HoldsTheirs(run.root); !brought.empty()) {
        return "brought the outside bytes into " + brought;
    }
    if (fs::exists(fs::symlink_status(run.root + "/Temporary/logs.zip"))) {
        return "left the archive in the temporary directory";
    }
    if (!Completed(run)) {
        return Refusal(run);
    }
    Unzip unzip(SentArchive(run, "Logs.zip"));
    std::map<std::string, std::string> entries;
    for (const auto& entry : unzip.ListFiles()) {
        std::vector<std::uint8_t> bytes;
        unzip.ExtractFile(entry.name, bytes);
        entries[entry.name].assign(bytes.begin(), bytes.end());
        if (entries[entry.name].find(theirs.name) != std::string::npos) {
            return "archived the outside bytes as " + entry.name;
        }
    }
    const std::pair<std::string, std::string> mineArchived[] = {
        {"Profile/Cameras.json", cameraFile}, {"Images/Capture-0.png", logImage}, {logFile.substr(5), logFile}};
    for (const auto& [entry, file] : mineArchived) {
        if (entries.count(entry) == 0 || entries.at(entry) != MyBytes(run.mineRoot, file)) {
            return "archived no " + entry + " of the workspace's";
        }
    }
    return "";
}

const ReadTask readTasks[] = {
    {"DownloadProject",
     {"Projects", "Projects/Project-1", "Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-1", "Temporary"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "DownloadProject", 1); },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         Unzip unzip(SentArchive(run, "Download.zip"));
         // The project file, the scan and its parameters: an archive without one of them loses it.
         if (unzip.ListFiles().size() != 3) {
             return "archived " + std::to_string(unzip.ListFiles().size()) + " files of the project's 3";
         }
         for (const auto& entry : unzip.ListFiles()) {
             std::vector<std::uint8_t> bytes;
             unzip.ExtractFile(entry.name, bytes);
             if (std::string(bytes.begin(), bytes.end()) != MyBytes(run.mineRoot, "Projects/Project-1/" + entry.name)) {
                 return "archived other bytes as " + entry.name;
             }
         }
         return "";
     }},
    {"DownloadFileOfTheProjectFile",
     {"Projects", "Projects/Project-1"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "DownloadFile", projectFile); },
     [](const TaskRun& run) { return SentMine(run, projectFile); }},
    {"DownloadFileOfAScan",
     {"Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-1"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "DownloadFile", scanFile); },
     [](const TaskRun& run) { return SentMine(run, scanFile); }},
    {"UploadFile",
     {"Projects/Project-1", "Projects/Project-1/Scans/Scan-1"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) {
         return Exchange{CallWithUpload(client, ++index, "UploadFile", scanFile, "uploaded"), {}, {}};
     },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         return ReadFileBytes(run.root + "/" + scanFile) == "uploaded" ? "" : "wrote the upload elsewhere";
     }},
    {"UploadProject",
     {"Projects", "Temporary", "Temporary/" + staged},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) {
         return Exchange{CallWithUpload(client, ++index, "UploadProject", json(), MyArchive()), {}, {}};
     },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         const std::string unpacked = "Projects/Project-2/Scans/Scan-1/Scan-1.ply";
         if (fs::is_symlink(run.root + "/Projects/Project-2") || !fs::exists(run.root + "/" + unpacked) ||
             ReadFileBytes(run.root + "/" + unpacked) != MyBytes(run.mineRoot, scanFile)) {
             return "unpacked other bytes than the archive's";
         }
         return "";
     }},
    {"ScanData",
     {"Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-1"},
     [](WebSocketTestClient& client, std::int64_t& index) {
         EXPECT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
     },
     [](WebSocketTestClient& client, std::int64_t& index) {
         return Send(client, index, "ScanData", {{"index", 1}, {"buffers", {"Position"}}});
     },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         const auto positions = Values<float>(run.exchange.buffers.at(0).bytes);
         const auto& expected = mine.mesh.positions;
         for (std::size_t i = 0; i < positions.size(); ++i) {
             if (positions.size() != 3 * expected.size() || positions[i] != expected[i / 3][i % 3]) {
                 return "sent other positions than the scan's";
             }
         }
         return "";
     }},
    {"CopyProject",
     {"Projects", "Projects/Project-1", "Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-1"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) {
         return Send(client, index, "CopyProject", {{"index", 1}});
     },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         const std::string copied = "Projects/Project-2/Scans/Scan-1/Scan-1.ply";
         if (!fs::exists(run.root + "/" + copied) ||
             ReadFileBytes(run.root + "/" + copied) != MyBytes(run.mineRoot, scanFile)) {
             return "copied other bytes than the scan's";
         }
         return ListedMine(run);
     }},
    {"Export",
     {"Projects/Project-1", "Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-1", "Temporary"},
     // Opened afresh in each run's workspace: the export reads through the folders held since then.
     [](WebSocketTestClient& client, std::int64_t& index) {
         Call(client, ++index, "CloseProject");
         EXPECT_EQ(Call(client, ++index, "OpenProject", json(1)).at("State"), "Completed");
     },
     [](WebSocketTestClient& client, std::int64_t& index) {
         return Send(client, index, "Export", {{"format", "ply"}, {"texture", false}});
     },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         Unzip unzip(SentArchive(run, "Export.zip"));
         if (unzip.ListFiles().size() != 1 || unzip.ListFiles()[0].name != "Front.ply") {
             return "archived other files than the scan's mesh";
         }
         std::vector<std::uint8_t> bytes;
         unzip.ExtractFile("Front.ply", bytes);
         const std::string exported = run.root + "/../Front.ply";
         WriteFileBytes(exported, std::string(bytes.begin(), bytes.end()));
         Geometry::AnyMesh mesh;
         Geometry::Asset::ReadPLY(exported, mesh, false);
         return mesh.positions == mine.mesh.positions ? "" : "exported other positions than the scan's";
     },
     true},
    {"ExportLogs",
     {"Logs", "Logs/Profile", "Logs/Images", "Temporary", "Calibration", "Calibration/Cameras"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "ExportLogs", nullptr); },
     ExportedMyLogs},
    {"NewProject",
     {"Projects"},
     [](WebSocketTestClient& client, std::int64_t& index) { Call(client, ++index, "CloseProject"); },
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "NewProject", "New"); },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         const fs::path made = run.root + "/Projects/Project-2";
         if (run.exchange.report.at("Output").value("index", 0) != 2 || !fs::is_directory(fs::symlink_status(made))) {
             return "made another project than Project-2: " + run.exchange.report.dump();
         }
         return "";
     }},
    {"TestScanIndexes",
     {"TestScans"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "TestScanIndexes", json()); },
     [](const TaskRun& run) { return AnsweredMine(run, {1}); }},
    {"TestScanNames",
     {"TestScans"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "TestScanNames", json()); },
     [](const TaskRun& run) { return AnsweredMine(run, json::parse(R"([[1, "Scan-1"]])")); }},
    {"RemoveTestScans",
     {"TestScans"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) {
         return Send(client, index, "RemoveTestScans", json::array({1, 7}));
     },
     [](const TaskRun& run) -> std::string {
         if (Completed(run) && fs::exists(run.root + "/TestScans/Scan-1")) {
             return "answered Completed and left the test scan";
         }
         return AnsweredMine(run, json::array());
     }},
    {"ClearTestScans",
     {"TestScans"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "ClearTestScans", json()); },
     [](const TaskRun& run) -> std::string {
         if (Completed(run) && !fs::is_empty(run.root + "/TestScans")) {
             return "answered Completed and left the test scans";
         }
         return AnsweredMine(run, json());
     }},
    {"ListProjects",
     {"Projects", "Projects/Project-1"},
     nullptr,
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "ListProjects", json()); },
     ListedMine},
    {"OpenProject",
     {"Projects/Project-1", "Projects/Project-1/Scans", "Projects/Project-1/Scans/Scan-1"},
     [](WebSocketTestClient& client, std::int64_t& index) {
         EXPECT_EQ(Call(client, ++index, "CloseProject").at("State"), "Completed");
     },
     [](WebSocketTestClient& client, std::int64_t& index) { return Send(client, index, "OpenProject", json(1)); },
     [](const TaskRun& run) -> std::string {
         if (!Completed(run)) {
             return Refusal(run);
         }
         return run.exchange.report.at("Output").value("name", "") == mine.name ? "" : "opened the outside project";
     }},
};

// A workspace with project 1, served, and beside it the user's folder with files of the same
// names; the link to that folder lies beside the workspace, on its file system, so that the two
// exchange.
class SwappedFolderReads : public ::testing::TestWithParam<ReadTask> {
protected:
    SwappedFolderReads() {
        // The programs that a log export runs, quick and the same everywhere.
        fakes.Add("journalctl", "echo 'kernel: booted'");
        fakes.Add("dpkg", "exit 1");
        Write(mineRoot, mine);
        Write(theirRoot, theirs);
        fs::create_directories(theirRoot + "/Temporary/" + staged);
        // Test scans on either side, and an outside project numbered far above the workspace's,
        // whose number a new project behind a link would take after.
        fs::create_directories(mineRoot + "/TestScans/Scan-1");
        fs::create_directories(theirRoot + "/TestScans/Scan-7");
        fs::create_directories(theirRoot + "/Projects/Project-977/Scans");
        // An archive's name that leads to a file that only root may read, as the engine run by
        // root may be.
        WriteFileBytes(secret, theirs.name + " secret");
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(secret, theirRoot + "/Temporary/logs.zip");
        server.Start();
        client = std::make_unique<WebSocketTestClient>(server.LocalPort());
    }

    // The run's folders afresh: the workspace as it was, and the user's folder holding what the
    // place holds, with other bytes.
    void Fresh(const std::string& place) {
        fs::remove_all(work);
        fs::create_directories(work);
        fs::copy(mineRoot, root, fs::copy_options::recursive);
        fs::copy(theirRoot + "/" + place, outside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directory_symlink(outside, link);
    }

    FakeCommands fakes;
    TemporaryDirectory directory;
    const std::string secret = directory / "Secret.txt";
    const std::string mineRoot = directory / "Mine";
    const std::string theirRoot = directory / "Theirs";
    const std::string work = directory / "Work";
    const std::string root = work + "/Workspace";
    const std::string outside = work + "/Outside";
    const std::string link = work + "/Link";
    TestProcessingServer server{root};
    std::unique_ptr<WebSocketTestClient> client;
    std::int64_t index = 0;
};

// A process exchanges a folder on the way to the files the task reads or writes with a link to
// the user's folder, just before one call of the task that resolves a path, each in turn: once
// for good, and once for a single call, as a process that exchanges them in a loop puts the folder
// back too. The task reads and writes only through the folders that it walked from the root
// without following a link: its answer never carries the outside files' bytes and nothing outside
// changes; it refuses, naming the link, or answers with the workspace's own files.
TEST_P(SwappedFolderReads, NoAnswerCarriesTheOutsideFilesAndNothingOutsideChanges) {
    const auto& row = GetParam();
    for (const std::int64_t lasting : {0, 1}) {
        for (const auto& place : row.places) {
            SCOPED_TRACE(place + (lasting > 0 ? " exchanged for one call" : " exchanged for good"));
            const std::string placePath = root + "/" + place;
            WorkspaceState outsideBefore;
            std::optional<OpenWatch> watch;
            Exchange exchange;
            SweepSwaps(
                placePath, link, lasting,
                {[&] {
                     Fresh(place);
                     outsideBefore = ReadWorkspaceState(outside, {});
                     if (row.prepare) {
                         row.prepare(*client, index);
                     }
                     watch.reset();
                     if (row.watchReads) {
                         watch.emplace(outside);
                     }
                 },
                 [&] { exchange = row.send(*client, index); },
                 [&](const SwapReport& swap) {
                     const std::string read = watch ? watch->Taken() : "";
                     // A task may have removed or moved the link in its place (a staged
                     // folder is deleted or placed), which leaves nothing to exchange back.
                     if (swap.swapped && !swap.swappedBack && fs::is_symlink(placePath)) {
                         EXPECT_EQ(renameat2(AT_FDCWD, placePath.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
                     }
                     std::string wrong = StateDifference(ReadWorkspaceState(outside, {}), outsideBefore);
                     wrong =
                         wrong.empty() ? row.judge({exchange, root, mineRoot, theirRoot}) : "changed outside:" + wrong;
                     if (wrong.empty() && !read.empty()) {
                         wrong = "read outside the workspace:" + read;
                     }
                     return wrong;
                 }});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryReadingTask, SwappedFolderReads, ::testing::ValuesIn(readTasks),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
