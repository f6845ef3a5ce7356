/*
 * Walks paths from an open folder through a small real tree and checks that no symbolic link below
 * the start is followed. A table of paths gives the errno value and the entry at which each walk
 * must stop. Two further tests use a handle once it is open: one swaps the opened folder for a
 * link, the other tries to open a link as a file.
 */
#include "Kor/Core/FolderHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using FileSystem::FolderHandle;
using FileSystem::Walk;
using FileSystem::WalkStop;

FolderHandle OpenStart(const TemporaryDirectory& directory) {
    int error = 0;
    FolderHandle start = FolderHandle::Open(directory.Path().string(), error);
    EXPECT_EQ(error, 0);
    return start;
}

struct WalkCase {
    const char* name;
    const char* relative;
    // The errno value expected in the stop; 0 means that the walk arrives, and stoppedAt is then
    // not looked at.
    int error;
    // The entry named as where the walk stopped, below the start.
    const char* stoppedAt;
};

void PrintTo(const WalkCase& row, std::ostream* out) {
    *out << row.name;
}

class FolderWalk : public ::testing::TestWithParam<WalkCase> {};

// a/b/c are folders, a/file is a file, a/link leads to a/b, outside leads out of the start.
TEST_P(FolderWalk, StopsAtWhatIsNoFolderAndNamesIt) {
    const WalkCase& row = GetParam();
    TemporaryDirectory directory;
    const TemporaryDirectory elsewhere;
    fs::create_directories(directory / "a/b/c");
    WriteFileBytes(directory / "a/file", "x");
    // The target is relative to the folder holding the link, so a/link/c does exist for anyone who
    // follows links. ELOOP can therefore only come from refusing the link, not from a missing
    // entry.
    fs::create_directory_symlink("b", directory / "a/link");
    fs::create_directory_symlink(elsewhere.Path(), directory / "outside");

    WalkStop stop;
    const FolderHandle reached = Walk(OpenStart(directory), row.relative, stop);
    EXPECT_EQ(stop.error, row.error) << std::strerror(stop.error);
    EXPECT_EQ(reached.IsOpen(), row.error == 0);
    if (row.error != 0) {
        EXPECT_EQ(stop.path, directory / row.stoppedAt);
    } else {
        // An empty path adds no slash, so the start's own path is expected; "a/b/c" gives the
        // start followed by "/a/b/c".
        EXPECT_EQ(reached.Path(), directory.Path().string() + (std::string(row.relative).empty() ? "" : "/") +
                                      row.relative);
    }
}

// The last row would end inside the start if it were resolved, yet the walk accepts a and then
// stops at the ".." itself.
const WalkCase walkCases[] = {
    {"DownFolders", "a/b/c", 0, ""},
    {"NoPartsReachesTheStart", "", 0, ""},
    {"ALinkOnTheWay", "a/link/c", ELOOP, "a/link"},
    {"ALinkAtTheEnd", "outside", ELOOP, "outside"},
    {"AFileOnTheWay", "a/file/c", ENOTDIR, "a/file"},
    {"AMissingPart", "a/none/c", ENOENT, "a/none"},
    {"UpwardsIsRefused", "a/../a", EINVAL, "a/.."},
};

INSTANTIATE_TEST_SUITE_P(Walks, FolderWalk, ::testing::ValuesIn(walkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reason for the handle: a folder replaced by a link to another one after it was opened is
// neither followed nor reached by the steps through the handle, which stay in the folder opened.
TEST(FolderHandle, StepsStayInTheFolderOpenedWhenALinkTakesItsPlace) {
    TemporaryDirectory directory;
    const TemporaryDirectory elsewhere;
    fs::create_directories(directory / "work");
    WriteFileBytes(directory / "work/kept", "mine");
    WriteFileBytes(elsewhere / "kept", "theirs");

    WalkStop stop;
    const FolderHandle work = Walk(OpenStart(directory), "work", stop);
    ASSERT_TRUE(work.IsOpen());
    // Renaming keeps the folder itself, so the open handle now refers to moved, while the name
    // work leads elsewhere.
    fs::rename(directory / "work", directory / "moved");
    fs::create_directory_symlink(elsewhere.Path(), directory / "work");

    // Both folders hold a file called kept: a step that resolved the old path again would delete
    // the wrong one.
    EXPECT_EQ(work.Unlink("kept"), 0);
    ::Kor::UniqueDescriptor made;
    EXPECT_EQ(work.OpenFile("made", O_WRONLY | O_CREAT | O_EXCL, made), 0);
    EXPECT_FALSE(fs::exists(directory / "moved/kept"));
    EXPECT_TRUE(fs::exists(directory / "moved/made"));
    EXPECT_EQ(ReadFileBytes(elsewhere / "kept"), "theirs");
    EXPECT_FALSE(fs::exists(elsewhere / "made"));

    // A fresh walk meets the link and stops there.
    EXPECT_FALSE(Walk(OpenStart(directory), "work", stop).IsOpen());
    EXPECT_EQ(stop.error, ELOOP);
}

TEST(FolderHandle, AFileOpenedThroughItIsNeverALinksTarget) {
    TemporaryDirectory directory;
    WriteFileBytes(directory / "target", "secret");
    fs::create_symlink(directory / "target", directory / "link");
    ::Kor::UniqueDescriptor file;
    EXPECT_EQ(OpenStart(directory).OpenFile("link", O_RDONLY, file), ELOOP);
    std::vector<std::string> names;
    EXPECT_EQ(OpenStart(directory).Names(names), 0);
    // Folders are listed in no promised order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link", "target"}));
}

} // namespace
} // namespace Kor::Testing
