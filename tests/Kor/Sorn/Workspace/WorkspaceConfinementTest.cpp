#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::ReadFileBytes;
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
        // Too long to be opened, which the step on it says.
        {std::string(5000, 'n'), "/" + std::string(5000, 'n')},
    };
    for (const auto& [relative, expected] : cases) {
        EXPECT_EQ(workspace.ConfinedPath(relative), workspace.WorkspaceDirectory() + expected) << relative;
    }
}

TEST_F(WorkspaceConfinementTest, NamesLeadingOutAreRefused) {
    const std::string absolute = directory / "Outside/canary";
    const std::string cases[] = {
        "../Outside/canary",    "a/../../Outside/canary", "/../../Outside/canary", "Projects/..", "..", "", "/",
        std::string("a\0b", 3), "out/../Projects/x"};
    for (const auto& relative : cases) {
        EXPECT_EQ(ThrownMessage([&] { workspace.ConfinedPath(relative); }), Refusal(relative)) << relative;
    }
    // An absolute path names a file inside the workspace of the same relative name.
    EXPECT_EQ(workspace.ConfinedPath(absolute), workspace.WorkspaceDirectory() + absolute);
}

// The workspace follows no link below its root: a name with one on its way is refused naming the
// link, whether it leads out, nowhere or to another place inside.
TEST_F(WorkspaceConfinementTest, NamesWithALinkOnTheirWayAreRefusedNamingIt) {
    const std::string root = workspace.WorkspaceDirectory();
    const std::pair<std::string, std::string> cases[] = {
        {"out/canary", "/out"},    {"out/new-file", "/out"}, {"canary-link", "/canary-link"},
        {"dangling", "/dangling"}, {"out", "/out"},          {"/projects-link/x", "/projects-link"},
    };
    for (const auto& [relative, link] : cases) {
        EXPECT_EQ(ThrownMessage([&] { workspace.ConfinedPath(relative); }),
                  "Cannot use " + root + "/" + relative.substr(relative.find_first_not_of('/')) + ": " + root + link +
                      " is a symbolic link, which is never followed.")
            << relative;
    }
}

// A file of the workspace is opened, read and written through the folders on its way, each
// reached from the root without following a link: a link or a file met on the way stops the step
// with a sentence naming it, and nothing behind the link is read or written.
TEST_F(WorkspaceConfinementTest, HeldFilesNameWhatStandsInTheWay) {
    const std::string root = workspace.WorkspaceDirectory();
    fs::create_directories(root + "/Projects/Project-1");
    WriteFileBytes(root + "/Projects/Project-1/Project-1.json", "mine");
    WriteFileBytes(root + "/Projects/file", "a file");
    const auto linked = [&](const std::string& path, const std::string& link) {
        return "Cannot use " + root + path + ": " + root + link + " is a symbolic link, which is never followed.";
    };
    const struct {
        const char* name;
        std::string path;
        std::string refusal; // "" for a file that is read and written
    } cases[] = {
        {"a file of the workspace", "/Projects/Project-1/Project-1.json", ""},
        {"a folder on the way that is a link", "/projects-link/Project-1/Project-1.json",
         linked("/projects-link/Project-1/Project-1.json", "/projects-link")},
        {"a link out on the way", "/out/canary", linked("/out/canary", "/out")},
        {"the file itself a link", "/canary-link", linked("/canary-link", "/canary-link")},
        {"the file itself a dangling link", "/dangling", linked("/dangling", "/dangling")},
        {"a file on the way", "/Projects/file/x",
         "Cannot open " + root + "/Projects/file/x: " + root + "/Projects/file is a file, not a folder."},
    };
    for (const auto& row : cases) {
        std::string read;
        const std::string reading = ThrownMessage([&] { workspace.ReadFile(root + row.path, read); });
        EXPECT_EQ(reading, row.refusal.empty() ? "no exception" : row.refusal) << row.name;
        if (row.refusal.empty()) {
            EXPECT_EQ(read, "mine") << row.name;
        }
        // The file system's own words for a file on the way differ when a write makes its folders.
        const std::string writing = ThrownMessage([&] { workspace.WriteFile(root + row.path, "written"); });
        if (row.refusal.empty()) {
            EXPECT_EQ(writing, "no exception") << row.name;
        } else if (row.refusal.rfind("Cannot use ", 0) == 0) {
            EXPECT_EQ(writing, row.refusal) << row.name;
        } else {
            EXPECT_NE(writing.find(root + "/Projects/file is a file, not a folder."), std::string::npos) << writing;
        }
    }
    EXPECT_EQ(ReadFileBytes(root + "/Projects/Project-1/Project-1.json"), "written");
    EXPECT_EQ(ReadFileBytes(directory / "Outside/canary"), "canary");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "Outside"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory / "Outside/missing")));
    // Missing folders on the way are made, and none is left upwards.
    workspace.WriteFile(root + "/new/deeper/file.bin", "deep");
    EXPECT_EQ(ReadFileBytes(root + "/new/deeper/file.bin"), "deep");
    EXPECT_EQ(ThrownMessage([&] { workspace.WriteFile(root + "/new/../../Outside/up", "up"); }),
              "Cannot create directory " + root + "/new/..: Invalid argument.");
    EXPECT_FALSE(fs::exists(directory / "Outside/up"));
}

} // namespace
} // namespace Kor::Sorn
