#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "ProcessingServerFixture.h"
#include "Support/MadeFolders.h"
#include "Support/Patience.h"
#include "TaskScenario.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Set, to the umask in octal, in the run of the test in a process of its own.
constexpr char umaskVariable[] = "KOR_FOLDER_MODES_UMASK";

// The folders, below the workspace root, that the steps of RunSteps exist to make: they must be
// made by the steps, not found there.
const char* const stepFolders[] = {
    "Calibration",
    "Logs",
    "Temporary",
    "Projects/Project-1/Scans",
    "Temporary/Project-1",
    "Temporary/Project-1/Merge",
    "Projects/Project-1/HeatMap",
    "Temporary/Export",
    "Temporary/Calibration",
    "Temporary/Calibration/Cameras",
    "Temporary/Calibration/Cameras/Details",
};

std::string Octal(mode_t mode) {
    std::ostringstream text;
    text << "0" << std::oct << mode;
    return text.str();
}

void RequireCompleted(const json& report) {
    ASSERT_EQ(report.at("State"), "Completed") << report.dump();
}

// A fresh workspace opened as the engine opens it, then a project stored without its folder of
// scans, opened, given two imported scans, smoothed, merged, measured against itself and
// exported, and a camera calibration run begun.
void RunSteps(const std::string& root) {
    Sorn::Workspace workspace;
    workspace.Create(root);
    // Its folder made as any program makes one.
    fs::create_directory(workspace.ProjectDirectory(1));
    workspace.SaveProject(Sorn::Project(1, "Sample"));
    TestProcessingServer server(root);
    server.Start();
    WebSocketTestClient client(server.LocalPort());
    std::int64_t index = 0;
    ASSERT_NO_FATAL_FAILURE(RequireCompleted(Call(client, ++index, "OpenProject", json(1))));
    json imported;
    for (const char* name : {"First", "Second"}) {
        imported = CallWithUpload(client, ++index, "Import", {{"name", name}}, BoxFile());
        ASSERT_NO_FATAL_FAILURE(RequireCompleted(imported));
    }
    const json& scans = imported.at("Output").at("groups").at("groups");
    ASSERT_EQ(scans.size(), 2U) << imported.dump();
    const json smooth{{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}};
    ASSERT_NO_FATAL_FAILURE(RequireCompleted(Call(client, ++index, "Smooth", smooth)));
    ASSERT_NO_FATAL_FAILURE(RequireCompleted(Call(client, ++index, "Merge", {{"selection", {{"mode", "all"}}}})));
    const json heatMap{{"sources", {scans[0].at("index")}}, {"targets", {scans[1].at("index")}}};
    ASSERT_NO_FATAL_FAILURE(RequireCompleted(CallForBuffers(client, ++index, "HeatMap", heatMap).report));
    const json exported{{"format", "ply"}, {"texture", false}};
    ASSERT_NO_FATAL_FAILURE(RequireCompleted(CallForBuffers(client, ++index, "Export", exported).report));
    const Sorn::Calibration::CameraCalibrator calibration("Cameras.json", workspace.CameraCalibrationDirectory(),
                                                          workspace.TemporaryCameraCalibrationDirectory(),
                                                          std::vector<Calibration::Card>{Calibration::Card()});
}

// Runs the steps under the umask and checks every folder that they made, as it was made.
void ExpectTheUmasksModes(mode_t mask) {
    umask(mask);
    const std::string expected = Octal(0777 & ~mask);
    TemporaryDirectory directory;
    const std::string root = fs::canonical(directory.Path()).string() + "/Workspace";
    std::vector<MadeFolder> made;
    {
        const MadeFolders record;
        ASSERT_NO_FATAL_FAILURE(RunSteps(root));
        made = record.Folders();
    }
    for (const MadeFolder& folder : made) {
        EXPECT_EQ(Octal(folder.permissions), expected) << folder.path;
    }
    for (const char* folder : stepFolders) {
        const std::string path = root + "/" + folder;
        const bool madeHere =
            std::any_of(made.begin(), made.end(), [&](const MadeFolder& m) { return m.path == path; });
        EXPECT_TRUE(madeHere) << path << " was not made by the steps";
        // Where it stands still, nothing changed its mode since.
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0) {
            EXPECT_EQ(Octal(status.st_mode & 07777), expected) << path;
        }
    }
}

// Every folder that the library makes, through a folder held open or by its path, missing parents
// included, takes what the process's umask leaves of 0777, as any program's new folder does: a
// group that shares the workspace under umask 002 can add to each of them, and none is made more
// open or more private than the user asked. The umask belongs to the whole process, so the steps
// run in a process of their own, which sets it: the umask of whoever runs the suite plays no part.
TEST(FolderModes, EveryFolderMadeTakesWhatTheUmaskLeavesOf0777) {
    if (const char* mask = std::getenv(umaskVariable)) {
        ExpectTheUmasksModes(static_cast<mode_t>(std::stoul(mask, nullptr, 8)));
        return;
    }
    const struct {
        const char* name;
        const char* umask;
    } rows[] = {
        {"a umask that lets the group write", "002"},
        {"a umask that lets the owner alone write", "022"},
    };
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The run is one test of its own: no shard of the suite's, and no report over the suite's.
        const CommandResult run =
            RunCommand({"timeout", PatientTimeout(), "env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u",
                        "GTEST_OUTPUT", std::string(umaskVariable) + "=" + row.umask, self,
                        "--gtest_filter=FolderModes.EveryFolderMadeTakesWhatTheUmaskLeavesOf0777"});
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    }
}

} // namespace
} // namespace Kor::Testing
