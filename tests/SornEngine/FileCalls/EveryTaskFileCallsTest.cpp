#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FileCallTrace.h"
#include "FileCallVerdict.h"
#include "Kor/Core/Zip.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Server/TaskTable.h"
#include "Kor/Sorn/SornTask.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/GridMesh.h"
#include "Support/PortProgram.h"
#include "Support/PrivateNetwork.h"
#include "Support/ScannerFiles.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/TemporaryDirectory.h"
#include "TaskDriver.h"
#include "TracedEngine.h"

namespace {

namespace fs = std::filesystem;
using Kor::Testing::AllowedLook;
using Kor::Testing::FileCall;
using Kor::Testing::TaskDriver;
using nlohmann::json;

const std::string models = "/usr/share/assimp/models";
// The focus that the test scanner streams its scans with, as the synthetic rig's calibration has it.
constexpr int rigFocus = 500;

// The looks by a path below the workspace that the engine takes, by place. None hands a byte of a
// file on: what a file holds comes only through an open, which is judged on its own.
const std::vector<AllowedLook> allowedLooks{
    {"lstat",
     {"**"},
     "Looks at the entry itself, a link as a link: the workspace's walk for a link on the way to a path "
     "(Workspace::LinkOnTheWay), the log export's check of its folder, and the link texts that a path made "
     "canonical reads. It tells what stands at a name and follows nothing there."},
    {"stat",
     {"Temporary", "Projects/Project-*"},
     "Compares the devices of the temporary area and a project (OnDifferentFileSystems), to know where a "
     "change's record may lie: a device number."},
    {"stat",
     {"Temporary/Project-*", "Temporary/Project-*/Merge", "Projects/Project-*/Scans"},
     "Finds the nearest folder there is before asking its free space (AvailableSpace): whether a name exists."},
    {"statfs",
     {"Temporary/Project-*", "Temporary/Project-*/Merge", "Projects/Project-*/Scans"},
     "The free space before a merge's step or a merge added to the project is written (AvailableSpace)."},
    {"stat",
     {"Projects/Project-*/HeatMap/*"},
     "The stamp (device, inode, size, times) by which cached heat-map buffers are known to be current."},
    {"stat",
     {"Projects", "Projects/Project-*/Project-*.json", "Settings", "Settings/Notes.txt"},
     "Which project a client's path leads into, links followed, so that a change of it cut short is put back "
     "before the file is sent or replaced (Workspace::RecoverProjectHolding): the file itself is reached from "
     "the root through held folders."},
    {"stat",
     {"Temporary", "Temporary/Export/**", "Temporary/Scan/**", "Temporary/Project-*/Merge/**",
      "Projects/Project-*/Scans/Scan-*", "Projects/Project-*/Scans/Scan-*/*"},
     "A mesh's texture path made absolute or relative for the file that names it (FileSystem::Absolute, "
     "Mesh::HasTextureFile), and a mesh file's kind before it is read: the path's text and whether it exists."},
};

// The test scanner on its port in the private network, set up as a scanner that the engine
// processes for: the synthetic rig's calibration, which its streamed scans are rendered through,
// and the calibration tasks on images of known rigs.
class Scanner {
public:
    explicit Scanner(const std::string& workspace) : m_workspace(workspace) {
        Kor::Testing::WriteScannerFiles(workspace);
        Kor::Testing::WriteCameraCalibration(Kor::Testing::ScanRig(), rigFocus,
                                             Kor::Sorn::Workspace(workspace).CameraCalibrationFilename());
        m_program = std::make_unique<Kor::Testing::PortProgram>(
            std::vector<std::string>{KOR_TEST_PROGRAM_DIR "/KorTestScannerProgram", workspace, "--calibration-rig"});
    }

    // The scanner answers its next task of the type at once, completed.
    void CompleteNext(const std::string& type) { Tell("ScriptNext", {{"type", type}, {"frames", json::array()}}); }

    // A task of the test scanner's own, which tells it what to do.
    void Tell(const std::string& type, const json& input) {
        TaskDriver scanner(m_program->Port());
        scanner.Output(type, input);
    }

    const std::string& Workspace() const { return m_workspace; }

private:
    std::string m_workspace;
    std::unique_ptr<Kor::Testing::PortProgram> m_program;
};

std::string Bytes(const std::string& path) {
    return Kor::Testing::ReadFileBytes(path);
}

// A zip archive of files below the folder, by their paths relative to it.
std::string Archive(const std::string& folder, const std::vector<std::string>& files, const std::string& scratch) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(folder + "/" + file);
    }
    Kor::ZipFiles(scratch, paths, folder, [](unsigned long, const std::vector<std::string>&) {});
    return Bytes(scratch);
}

// The groups of the tree that hold a scan, by group index, with their scan's index.
void CollectScans(const json& group, std::map<int, int>& scans) {
    if (group.is_object() && group.value("scan", 0) != 0) {
        scans[group.at("index").get<int>()] = group.at("scan").get<int>();
    }
    if (group.is_object() && group.contains("groups")) {
        for (const auto& child : group.at("groups")) {
            CollectScans(child, scans);
        }
    }
}

std::map<int, int> ScanGroups(TaskDriver& ui) {
    std::map<int, int> scans;
    CollectScans(ui.Output("ListGroups"), scans);
    return scans;
}

// A scanner-side task relayed by the engine: it completes, or the test scanner does not know it,
// which it says in the processing server's words.
void Relay(TaskDriver& ui, const std::string& type, const json& input = nullptr,
           const std::vector<std::string>& uploads = {}) {
    const auto report = ui.Run(type, input, uploads).report;
    if (report.at("State") != "Completed") {
        EXPECT_EQ(report.value("Error", std::string()), "Task type not found : " + type) << report.dump();
    }
}

// The tasks served by the engine on its own, the scanner unlinked.
void DriveUnlinked(TaskDriver& ui) {
    ui.Output("GetProtocolInfo");
    ui.Output("ListSettings");
    ui.Output("UpdateSettings", {{"turntable", {{"scans", 12}, {"sweep", 90}}}});
    ui.Output("PushSettings");
    ui.Output("ClearSettings");
    const auto cards = ui.Output("SetCalibrationCards", json::array());
    ui.Output("SetCalibrationCards", json::array({json::array({0, cards.at(1)})}));
    ui.Output("SetProcessingDevices", json::array({true, false}));
    ui.Output("SynchronizeTestScanIndex", 5);
    ui.Output("TestScanIndexes");
    ui.Output("TestScanNames");
    ui.Output("TestScanData", {{"index", 1}});
    ui.Output("RemoveTestScans", json::array({1}));
    ui.Output("ClearTestScans");
    ui.Output("ListProjects");
}

// Scans of the sphere streamed from the scanner into a new project, and every task on them.
void DriveScans(TaskDriver& ui) {
    ui.Output("NewProject", "Scans");
    const auto settings = json(Kor::Testing::LowScanSettings(true));
    ui.Output("NewScan", settings);
    ui.Output("NewScan", settings);
    ui.Output("ListScans");
    const auto scans = ScanGroups(ui);
    ASSERT_EQ(scans.size(), 2U);
    const auto first = scans.begin()->first;
    const auto second = std::next(scans.begin())->first;
    ui.Output("ScanData", {{"index", scans.begin()->second}});
    ui.Output("BoundingBox", {{"selection", {{"mode", "all"}}}, {"axisAligned", true}});
    ui.Output("Align",
              {{"source", first}, {"target", second}, {"fine", {{"method", "ICP"}, {"icp", {{"matchDistance", 2}}}}}});
    ui.Output("Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}});
    ui.Output("HeatMap", {{"sources", {first}}, {"targets", {second}}});
    ui.Output("ExportHeatMap", {{"format", "ply"}});
    ui.Output("Merge", {{"selection", {{"mode", "all"}}}, {"remesh", {{"quality", "VeryLow"}}}, {"texturize", true}});
    ui.Output("MergeData", {{"index", 0}});
    ui.Output("ListExportFormats");
    for (const char* format : {"ply", "dae", "fbx", "glb", "obj", "stl", "xyz"}) {
        ui.Output("ExportMerge", {{"format", format}, {"texture", true}});
    }
    // The merge's textured mesh, as a scan of the project, is exported with its texture.
    ui.Output("AddMergeToProject");
    auto merged = ScanGroups(ui);
    for (const auto& scan : scans) {
        merged.erase(scan.first);
    }
    ASSERT_EQ(merged.size(), 1U);
    for (const char* format : {"ply", "dae", "fbx", "glb", "obj", "stl", "xyz"}) {
        ui.Output("Export", {{"format", format},
                             {"texture", true},
                             {"selection", {{"mode", "selected"}, {"groups", {merged.begin()->first}}}}});
    }
    ui.Output("ScanData", {{"index", ScanGroups(ui).at(merged.begin()->first)}});
    ui.Output("CopyGroups", {{"sourceIndexes", {first}}});
    ui.Output("RemoveVertices", {{"scans", {scans.begin()->second}}}, {std::string("\0\0\0\0", 4)});
    // The history exchanges scan files: the cut, the copy and the added merge go and come back.
    ui.Output("ListProjectActions");
    ui.Output("UndoProjectActions", 3);
    ui.Output("RedoProjectActions", 3);
}

// Edits of the project's groups, undone and done again, then of the project's name, and a file
// sent each way.
void DriveGroups(TaskDriver& ui) {
    const auto root = ui.Output("NewGroup", {{"parentIndex", 0}, {"baseName", "Left"}});
    const auto scans = ScanGroups(ui);
    int left = 0;
    for (const auto& child : root.at("groups")) {
        if (child.value("scan", 0) == 0) {
            left = child.at("index");
        }
    }
    ui.Output("SetGroup", {{"index", left}, {"name", "Front"}});
    ui.Output("MoveGroup", json::array({scans.begin()->first, left}));
    ui.Output("TransformGroup", {{"index", left}, {"translation", {1, 2, 3}}});
    ui.Output("FlattenGroup", left);
    ui.Output("ListProjectActions");
    ui.Output("UndoProjectActions", 2);
    ui.Output("RedoProjectActions", 2);
    ui.Output("SplitGroup", left);
    // The copy of a scan goes, its files with it.
    ui.Output("RemoveGroups", json::array({ScanGroups(ui).rbegin()->first}));
    ui.Output("ClearProjectActions");
    ui.Output("SetProject", {{"name", "Scanned"}});
    ui.Output("DownloadFile", "Projects/Project-1/Project-1.json");
    ui.Output("UploadFile", "Settings/Notes.txt", {std::string("notes")});
}

// Each format imported alone, and files of several formats with what they refer to in one
// archive.
void DriveImports(TaskDriver& ui, const std::string& scratch) {
    ui.Output("NewProject", "Imports");
    for (const char* file : {"PLY/cube.ply", "STL/sphereWithHole.stl", "OBJ/box.obj", "FBX/box.fbx",
                             "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", "Collada/cube_triangulate.dae"}) {
        ui.Output("Import", {{"name", fs::path(file).stem().string()}}, {Bytes(models + "/" + file)});
    }
    const auto archive = Archive(models,
                                 {"OBJ/spider.obj", "OBJ/spider.mtl", "OBJ/SpiderTex.jpg", "OBJ/wal67ar_small.jpg",
                                  "OBJ/wal69ar_small.jpg", "OBJ/drkwood2.jpg", "OBJ/engineflare1.jpg", "OBJ/box.obj",
                                  "Collada/duck.dae", "Collada/duckCM.tga"},
                                 scratch);
    ui.Output("Import", {{"name", "Archive"}}, {archive});
}

// Project archives down and up, copies, and the scanner's projects.
void DriveProjects(TaskDriver& ui, Scanner& scanner) {
    ui.Output("CloseProject");
    const auto archive = ui.Run("DownloadProject", 1);
    EXPECT_EQ(archive.report.at("State"), "Completed") << archive.report.dump();
    ASSERT_EQ(archive.buffers.size(), 1U);
    ui.Output("UploadProject", nullptr, {archive.buffers[0]});
    ui.Output("CopyProject", {{"index", 1}, {"copyName", "Copy"}});
    ui.Output("OpenProject", 1);
    ui.Output("CloseProject");
    scanner.Tell("AnswerNext",
                 {{"type", "SystemInfo"}, {"output", {{"diskSpace", {{"available", 5}, {"capacity", 9}}}}}});
    ui.Output("StorageInfo");
    ui.Output("PushProject", 1);
    const auto onScanner = ui.Output("ListScannerProjects");
    ASSERT_FALSE(onScanner.empty());
    const int index = onScanner.at(0).at("index");
    ui.Output("PullProject", index);
    const auto download = ui.Run("DownloadScannerProject", index);
    EXPECT_EQ(download.report.at("State"), "Completed") << download.report.dump();
    ui.Output("RemoveScannerProjects", json::array({index}));
}

// The scanner's own tasks, which the engine relays; the calibrations end with the engine taking
// over the scanner's calibration files.
void DriveRelayed(TaskDriver& ui, Scanner& scanner) {
    ui.Output("ListSettings");
    ui.Output("UpdateSettings", {{"turntable", {{"scans", 10}, {"sweep", 90}}}});
    ui.Output("PushSettings");
    Relay(ui, "PopSettings");
    ui.Output("ClearSettings");
    scanner.CompleteNext("CalibrateCameras");
    Relay(ui, "CalibrateCameras");
    scanner.CompleteNext("CalibrateTurntable");
    Relay(ui, "CalibrateTurntable");
    Relay(ui, "RestoreFactoryCalibration");
    Relay(ui, "CalibrationCaptureTargets");
    Relay(ui, "CaptureCalibrationImage", 0);
    Relay(ui, "DetectCalibrationCard", true);
    Relay(ui, "DownloadCalibrationData");
    Relay(ui, "ProcessCalibrationData", 1, {std::string("data")});
    Relay(ui, "UploadCalibrationResult", nullptr, {std::string("result")});
    const auto logs = scanner.Workspace() + "/FactoryCalibrationLogs";
    fs::create_directories(logs);
    scanner.Tell("FactoryCalibrationLogs", logs);
    Relay(ui, "ExportFactoryCalibrationLogs");
    Relay(ui, "CameraCalibration");
    Relay(ui, "TurntableCalibration");
    for (const char* type : {"SetExposure", "SetAnalogGain", "SetDigitalGain", "SetFocus"}) {
        Relay(ui, type, json::array({100, 0}));
    }
    Relay(ui, "SetCameras", json::object());
    Relay(ui, "SetProjector", json::object());
    for (const char* type : {"HasCameras", "HasProjector", "HasTurntable", "AutoFocus", "TurntablePose"}) {
        Relay(ui, type);
    }
    for (const char* type : {"SetTurntablePosition", "RotateTurntableTo", "RotateTurntable"}) {
        Relay(ui, type, 10);
    }
    Relay(ui, "StartVideo");
    Relay(ui, "StopVideo");
    Relay(ui, "CaptureImage", json::object());
    Relay(ui, "DepthMap");
    Relay(ui, "NewTestScan", json(Kor::Testing::LowScanSettings(false)));
    Relay(ui, "AlignTestScans");
    for (const char* type : {"SystemInfo", "ListWifi", "ListNetworkInterfaces", "ListSoftware", "UpdateSoftware",
                             "FactoryReset", "Reboot", "Shutdown"}) {
        Relay(ui, type);
    }
    Relay(ui, "ConnectWifi", {{"ssid", "Net"}, {"password", "secret"}});
    Relay(ui, "ForgetWifi", "Net");
}

struct Breaches {
    std::size_t count = 0;
    std::set<std::string> tasks;
    std::vector<std::string> examples;
};

// The calls that break the rule, grouped by kind (the call, how it breaks the rule, and the place
// with its numbers left out), each kind with the tasks under way and every call, or "" for none.
std::string BreachReport(const std::vector<FileCall>& calls, const std::string& workspace,
                         const std::vector<std::pair<double, std::string>>& starts) {
    std::map<std::string, Breaches> breaches;
    for (const auto& call : calls) {
        const auto breach = Kor::Testing::Breach(call, workspace, allowedLooks);
        if (breach.empty()) {
            continue;
        }
        const auto how = breach.substr(0, breach.find(": "));
        const auto path = breach.substr(how.size() + 2);
        auto& kind = breaches[call.call + " " + how + ": " + Kor::Testing::PlaceKind(path, workspace)];
        const auto task = Kor::Testing::TaskAt(starts, call.time);
        ++kind.count;
        kind.tasks.insert(task);
        kind.examples.push_back(task + ": " + call.record);
    }
    std::ostringstream report;
    for (const auto& [kind, found] : breaches) {
        report << "\n" << found.count << " x " << kind << "\n  in:";
        for (const auto& task : found.tasks) {
            report << " " << task;
        }
        for (const auto& example : found.examples) {
            report << "\n    " << example;
        }
    }
    return report.str();
}

// Every task the engine serves, driven by a user interface against the test scanner, with the
// engine's and its children's calls recorded. No file below the workspace is opened or changed
// by a path that can follow a link: each is reached through a folder held open, by one name,
// without following a link there.
TEST(EveryTaskFileCallsTest, NoTaskReachesTheWorkspaceByAPathThatCanFollowALink) {
    ASSERT_TRUE(fs::is_directory(models)) << models << " is missing: install assimp-testmodels";
    Kor::Testing::TemporaryDirectory directory;
    const std::string workspace = fs::canonical(directory.Path()).string() + "/Engine";
    const std::string trace = directory / "calls.txt";
    // Test scans left by an earlier run, as the test-scan tasks find them.
    Kor::Sorn::Workspace files(workspace);
    for (int testScan : {1, 2}) {
        fs::create_directories(fs::path(files.TestScanFilename(testScan)).parent_path());
        Kor::Geometry::Asset::WritePLY(files.TestScanFilename(testScan),
                                       Kor::Testing::GridMesh(4, 4, 1, [](int, int) { return 0.0f; }));
    }
    std::vector<std::pair<double, std::string>> starts;
    Kor::Testing::InPrivateNetwork([&] {
        Scanner scanner(directory / "Scanner");
        Kor::Testing::TracedEngine engine(workspace, trace);
        {
            TaskDriver ui(engine.Port());
            DriveUnlinked(ui);
            ui.Output("ConnectScanner", "127.0.0.1");
            ui.Output("GetScannerStatus");
            DriveScans(ui);
            DriveGroups(ui);
            DriveImports(ui, directory / "Archive.zip");
            DriveProjects(ui, scanner);
            DriveRelayed(ui, scanner);
            ui.Output("DiscoverScanners");
            ui.Output("DisconnectScanner");
            ui.Output("ExportLogs");
            ui.Output("RemoveProjects", json::array({3, 4}));
            starts = ui.Starts();
        }
        ASSERT_TRUE(engine.Stop()) << "the engine did not end on SIGTERM";
    });
    std::set<std::string> driven;
    for (const auto& start : starts) {
        driven.insert(start.second);
    }
    for (const auto& row : Kor::Sorn::TaskTable::rows) {
        const auto name = Kor::Sorn::SornTask::Name(row.type);
        EXPECT_EQ(driven.count(name), 1U) << "No \"" << name << "\" task is driven: the test must drive every task.";
    }

    std::ifstream records(trace);
    ASSERT_TRUE(records) << "no trace at " << trace;
    const auto calls = Kor::Testing::ReadFileCalls(records);
    const auto report = BreachReport(calls, workspace, starts);
    EXPECT_TRUE(report.empty()) << "Calls below " << workspace << " by a path that can follow a link:" << report;

    // The recording is whole: it holds the engine's held opens and those of its child.
    const auto seen = [&](const std::function<bool(const FileCall&)>& test) {
        return std::any_of(calls.begin(), calls.end(), test);
    };
    EXPECT_TRUE(seen([&](const FileCall& call) { return call.paths.at(0).path == workspace; }))
        << "the workspace root opened";
    EXPECT_TRUE(seen([&](const FileCall& call) {
        return call.paths.at(0).folder == workspace + "/Projects/Project-1" &&
               call.paths.at(0).name.rfind(".Project-1.json", 0) == 0;
    })) << "a project file written by one name in its held folder";
    EXPECT_TRUE(seen([&](const FileCall& call) {
        return call.call == "openat" && call.paths.at(0).name.find(".ply") != std::string::npos &&
               call.paths.at(0).folder.find("/Scans/Scan-") != std::string::npos;
    })) << "a scan's mesh opened by one name in its held folder";
    EXPECT_TRUE(seen([&](const FileCall& call) { return call.process != calls.front().process; }))
        << "a call of a child process";
}

} // namespace
