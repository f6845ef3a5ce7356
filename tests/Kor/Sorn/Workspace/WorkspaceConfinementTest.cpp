#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

// A workspace beside a folder outside it, with links inside that lead out and one that stays in.
class WorkspaceConfinementTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(directory / "Workspace/Projects");
        fs::create_directories(directory / "Outside");
        WriteFileBytes(directory / "Outside/canary", "canary");
        fs::create_directory_symlink(directory / "Outside", directory / "Workspace/out");
        fs::create_symlink(directory / "Outside/canary", directory / "Workspace/canary-link");
        fs::create_symlink(directory / "Outside/missing", directory / "Workspace/dangling");
        fs::create_directory_symlink("Projects", directory / "Workspace/projects-link");
    }

    std::string Refusal(const std::string& relative) const {
        return "Cannot access file " + relative + ".  It is not in the workspace.";
    }

    TemporaryDirectory directory;
    Workspace workspace{directory / "Workspace"};
};

TEST_F(WorkspaceConfinementTest, NamesInsideTheWorkspaceAreJoinedToTheRoot) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "/a.txt"},
        {"Projects/new/deep/file", "/Projects/new/deep/file"},
        {"/a.txt", "/a.txt"},
        {"//Projects/x", "/Projects/x"},
        {"/etc/passwd", "/etc/passwd"},
        {"./Projects/x", "/./Projects/x"},
        {"projects-link/x", "/projects-link/x"},
    };
    for (const auto& [relative, expected] : cases) {
        EXPECT_EQ(workspace.ConfinedPath(relative), workspace.WorkspaceDirectory() + expected) << relative;
    }
}

TEST_F(WorkspaceConfinementTest, NamesLeadingOutAreRefused) {
    const std::string absolute = directory / "Outside/canary";
    const std::string cases[] = {
        "../Outside/canary", "a/../../Outside/canary", "/../../Outside/canary", "Projects/..",
        "..",                "out/canary",             "out/new-file",          "canary-link",
        "dangling",          "out",                    "",                      "/",
        std::string("a\0b", 3), "out/../Projects/x", std::string(5000, 'n')};
    for (const auto& relative : cases) {
        EXPECT_EQ(ThrownMessage([&] { workspace.ConfinedPath(relative); }), Refusal(relative)) << relative;
    }
    // An absolute path names a file inside the workspace of the same relative name.
    EXPECT_EQ(workspace.ConfinedPath(absolute), workspace.WorkspaceDirectory() + absolute);
}

} // namespace
} // namespace Kor::Sorn
