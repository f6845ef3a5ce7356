#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// The projects folder replaced by a link to a folder of the user's that holds projects, one
// with a scan folder that no group holds, which a repair would delete: the repair lists nothing
// behind the link, changes nothing there, and says once why it leaves the projects alone.
TEST(ProjectsRepair, LeavesAProjectsFolderThatIsALinkWithOneWarning) {
    const TemporaryDirectory directory;
    const std::string users = directory / "Users";
    Sorn::Workspace workspace(directory / "Workspace");
    for (const std::int32_t project : {1, 2}) {
        const Sorn::Workspace theirs(users);
        fs::create_directories(theirs.ScanDirectory(project, 9));
        WriteFileBytes(theirs.ScanFilename(project, 9), "ply");
        WriteFileBytes(theirs.ProjectFilename(project), R"({"index": )" + std::to_string(project) + "}");
    }
    fs::create_directories(workspace.WorkspaceDirectory());
    fs::create_directory_symlink(users + "/Projects", workspace.ProjectsDirectory());
    const auto before = ReadWorkspaceState(users, {});

    LogCapture log;
    workspace.RepairProjects();

    EXPECT_EQ(StateDifference(ReadWorkspaceState(users, {}), before), "");
    std::size_t warnings = 0;
    for (const auto& line : log.Lines()) {
        warnings += line.severity >= google::GLOG_WARNING ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"" + workspace.ProjectsDirectory() + "\" is a symbolic link"));
}

} // namespace
} // namespace Kor::Testing
