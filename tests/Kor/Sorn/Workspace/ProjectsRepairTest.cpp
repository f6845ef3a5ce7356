#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/LogCapture.h"
#include "Support/OpenWatch.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// Projects 1 and 2 in a folder of the user's laid out as a workspace, each with a scan folder that
// no group holds.
void WriteUsersProjects(const std::string& users) {
    const Sorn::Workspace theirs(users);
    for (const std::int32_t project : {1, 2}) {
        fs::create_directories(theirs.ScanDirectory(project, 9));
        WriteFileBytes(theirs.ScanFilename(project, 9), "ply");
        WriteFileBytes(theirs.ProjectFilename(project), R"({"index": )" + std::to_string(project) + "}");
    }
}

// The projects folder replaced by a link to a folder of the user's that holds projects, one
// with a scan folder that no group holds, which a repair would delete: the repair lists nothing
// behind the link, changes nothing there, and says once why it leaves the projects alone.
TEST(ProjectsRepair, LeavesAProjectsFolderThatIsALinkWithOneWarning) {
    const TemporaryDirectory directory;
    const std::string users = directory / "Users";
    Sorn::Workspace workspace(directory / "Workspace");
    WriteUsersProjects(users);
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

// A link in the place of the projects folder, or of a project's folder, leading to the user's
// projects: the listing opens nothing behind it and names the link. A project's folder is left
// out; the projects folder fails the listing, which would otherwise tell of no project at all. A
// listing by path listed the user's folder behind a linked projects folder.
TEST(ProjectsListing, OpensNothingBehindALinkAndNamesIt) {
    const struct {
        const char* name;
        const char* link;   // below the workspace, to the same place below the user's folder
        const char* listed; // the names listed, each followed by a space; none when it fails
    } cases[] = {
        {"the projects folder", "Projects", nullptr},
        {"a project's folder", "Projects/Project-2", "Mine "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const TemporaryDirectory directory;
        const std::string users = directory / "Users";
        WriteUsersProjects(users);
        Sorn::Workspace workspace(directory / "Workspace");
        fs::create_directories(workspace.ProjectsDirectory());
        workspace.SaveProject(workspace.NewProject("Mine"));
        const std::string link = workspace.WorkspaceDirectory() + "/" + row.link;
        fs::remove_all(link);
        fs::create_directory_symlink(users + "/" + row.link, link);

        OpenWatch watch(users);
        LogCapture log;
        std::string listed;
        const std::string failure = ThrownMessage([&] {
            for (const auto& brief : workspace.ListProjects()) {
                listed += brief.name + " ";
            }
        });
        if (row.listed == nullptr) {
            EXPECT_EQ(failure, "Cannot use " + link + ": " + link + " is a symbolic link, which is never followed.");
        } else {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(listed, row.listed);
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"" + link + "\" is a symbolic link"));
        }
        EXPECT_EQ(watch.Taken(), "");
    }
}

} // namespace
} // namespace Kor::Testing
