/*
 * Builds one project archive, then imports it again and again in child processes, each killed one
 * file step later than the last. After each kill a further child creates the workspace again on
 * what was left, and the result is compared with two reference states, one without the project and
 * one with it complete. The loop ends at the first import that finishes before its kill is
 * reached.
 */
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessingServerFixture.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// An upload or a pull unpacks its archive aside and moves the new project in last. Killed at
// each file step in turn and started again, the workspace holds the whole project or none of it,
// and nothing else.
TEST(ArchiveImportCrashTest, AKilledImportLeavesTheProjectWholeOrAbsent) {
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string archive = directory / "Project.zip";
    {
        TestProcessingServer source(directory / "Source");
        auto& workspace = source.Workspace();
        Sorn::Project project(1, "Sample");
        for (std::int32_t scan = 1; scan <= 3; ++scan) {
            fs::create_directories(workspace.ScanDirectory(1, scan));
            WriteFileBytes(workspace.ScanFilename(1, scan), "ply " + std::to_string(scan));
            project.NewScan(0, scan, "", true, false, {0.5f, 0.25f, 1, 1});
        }
        workspace.SaveProject(project);
        const UniqueDescriptor file(open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.IsOpen());
        source.ArchiveProject(1, file, archive, {});
    }
    const auto import = [&](std::int64_t killAt) {
        fs::remove_all(root);
        return RunInChild([&] {
            TestProcessingServer server(root);
            // The workspace is created before the steps are armed, so that the count starts with
            // the import and not with the setup.
            server.Workspace().Create(root);
            FileFaults::ArmSteps(killAt);
            server.ImportProjectArchive(UniqueDescriptor(open(archive.c_str(), O_RDONLY | O_CLOEXEC)), archive, {});
            // Leaves at once, without running the server's destructor, and gives the status 0 by
            // which the loop knows a finished import.
            _exit(0);
        });
    };
    const auto restart = [&] {
        EXPECT_EQ(RunInChild([&] {
                      Sorn::Workspace workspace;
                      workspace.Create(root);
                  }),
                  0);
        return ReadWorkspaceState(root, {"Logs"});
    };

    // Both reference states go through restart(), as the states after a kill do, so that whatever
    // a start itself creates is on both sides of the comparison.
    fs::remove_all(root);
    const WorkspaceState before = restart();
    // With -1 no step is killed, and the import runs to its end.
    ASSERT_EQ(import(-1), 0);
    const WorkspaceState after = restart();
    // Guards the comparison: had the import brought nothing, both references would be alike and
    // the loop would prove little.
    ASSERT_EQ(after.count("Projects/Project-1/Scans/Scan-3/Scan-3.ply"), 1U) << StateDifference(after, before);
    int kills = 0;
    for (std::int64_t step = 0;; ++step) {
        ASSERT_LT(step, 200) << "the import never ends";
        const int status = import(step);
        if (status == 0) {
            break;
        }
        // SIGKILL is 9 on Linux, so a killed child gives 137; another status would mean that the
        // import failed by itself.
        ASSERT_EQ(status, 128 + SIGKILL);
        ++kills;
        const WorkspaceState state = restart();
        EXPECT_TRUE(state == before || state == after)
            << "killed at file step " << step << StateDifference(state, before);
    }
    // If the kills never took effect, the first import would finish with 0 and the loop would end
    // without having tested anything.
    EXPECT_GT(kills, 4);
}

} // namespace
} // namespace Kor::Testing
