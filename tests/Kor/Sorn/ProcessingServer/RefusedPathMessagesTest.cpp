#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/PathFaults.h"
#include "TaskScenario.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// A task that a path of the workspace refuses fails with one sentence that names that path and
// the system's cause: the folder that refused rather than a file in it, and never
// std::filesystem's own text. As root, where permissions deny nothing, the refusals are
// injected.
TEST(RefusedPathMessagesTest, ATaskNamesThePathThatRefusedAndWhy) {
    const struct {
        const char* name;
        // Makes the workspace at the root refuse; returns the message the requests must fail with.
        std::function<std::string(const std::string& root)> refuse;
        std::vector<Request> requests;
    } cases[] = {
        {"a projects folder that is a file",
         [](const std::string& root) {
             fs::rename(root + "/Projects", root + "/Elsewhere");
             WriteFileBytes(root + "/Projects", "not a folder");
             return "Cannot read " + root + "/Projects: it is a file, not a folder.";
         },
         {{"ListProjects", nullptr, {}}, {"NewProject", "Fresh", {}}}},
        {"a projects folder that is a link to a folder of projects",
         [](const std::string& root) {
             const std::string projects = root + "/Projects";
             fs::rename(projects, root + "/../Projects");
             fs::create_directory_symlink(root + "/../Projects", projects);
             return "Cannot use " + projects + ": " + projects + " is a symbolic link, which is never followed.";
         },
         {{"ListProjects", nullptr, {}}, {"NewProject", "Fresh", {}}}},
        {"a project file whose status the disk cannot read",
         [](const std::string& root) {
             const std::string file = root + "/Projects/Project-1/Project-1.json";
             PathFaults::DamageStatus(file);
             return "Cannot read " + file + ": Input/output error.";
         },
         {{"CopyProject", {{"index", 1}}, {}}, {"DownloadProject", 1, {}}}},
        {"a project folder of mode 555 around a writable project file",
         [](const std::string& root) {
             PathFaults::DenyWriting(root + "/Projects/Project-1");
             return "Cannot create a file in " + root + "/Projects/Project-1: Permission denied.";
         },
         {{"SetGroup", {{"index", 1}, {"name", "Front"}}, {}}, {"NewGroup", {{"baseName", "Extra"}}, {}}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Scenario scenario({});
        const PathFaultsScope faults;
        const std::string message = row.refuse(scenario.Root());
        for (const auto& request : row.requests) {
            const auto report = scenario.Send(request);
            EXPECT_EQ(report.at("State"), "Failed") << request.type << " " << report;
            EXPECT_EQ(report.value("Error", ""), message) << request.type;
        }
    }
}

} // namespace
} // namespace Kor::Testing
