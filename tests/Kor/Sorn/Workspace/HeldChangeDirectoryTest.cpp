#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// What stands at the name of a project's change directory, held open, by the time it is
// deleted: the directory itself, or, once another process moved it away, nothing, a link or
// another folder, each with files of the user's behind it.
struct StandingRow {
    std::string name;
    // Puts it at the place; the user's folder is given for what a link leads to.
    std::function<void(const std::string& place, const std::string& users)> put;
    // Whether the directory is moved away first.
    bool moved;
    // Whether something other than the directory stands at the place, and stays there with a
    // warning that names the place.
    bool stays;
};

void Nothing(const std::string&, const std::string&) {}

const StandingRow standingRows[] = {
    {"TheDirectoryItself", Nothing, false, false},
    {"Nothing", Nothing, true, false},
    {"ALink", [](const std::string& place, const std::string& users) { fs::create_directory_symlink(users, place); },
     true, true},
    {"AnotherFolder",
     [](const std::string& place, const std::string&) {
         fs::create_directories(place + "/Change");
         WriteFileBytes(place + "/UndoScan-0.ply", "the other folder's");
     },
     true, true},
};

void PrintTo(const StandingRow& row, std::ostream* out) {
    *out << row.name;
}

class HeldChangeDirectory : public ::testing::TestWithParam<StandingRow> {};

// The directory's files go wherever it lies by now, and its name only while the name holds that
// very folder: what else stands there stays as it is, with all that it leads to or holds.
TEST_P(HeldChangeDirectory, GoesWhereverItLiesAndLeavesWhatTookItsName) {
    const StandingRow& row = GetParam();
    const TemporaryDirectory directory;
    const Sorn::Workspace workspace(directory / "Workspace");
    const std::string place = workspace.TemporaryProjectDirectory(1);
    const std::string users = directory / "Users";
    const std::string moved = workspace.WorkspaceDirectory() + "/Moved";
    fs::create_directories(place + "/Change");
    fs::create_directories(place + "/Exchanges-0");
    WriteFileBytes(place + "/UndoScan-0.ply", "undo");
    WriteFileBytes(place + "/Exchanges-0/1", "exchanged");
    fs::create_directories(users + "/Change");
    WriteFileBytes(users + "/UndoScan-0.ply", "the user's");

    FileSystem::WalkStop stop;
    const auto holder = workspace.FolderBelowRoot(workspace.TemporaryDirectory(), stop);
    ASSERT_EQ(stop.error, 0);
    const auto changes = workspace.FolderBelowRoot(place, stop);
    ASSERT_EQ(stop.error, 0);
    if (row.moved) {
        fs::rename(place, moved);
    }
    row.put(place, users);
    const auto standing = fs::exists(fs::symlink_status(place)) ? ReadWorkspaceState(place, {}) : WorkspaceState{};
    const auto usersBefore = ReadWorkspaceState(users, {});

    LogCapture log;
    workspace.RemoveChangeDirectory(holder, "Project-1", changes);

    const std::string held = row.moved ? moved : place;
    EXPECT_TRUE(!fs::exists(held) || fs::is_empty(held)) << "the held directory keeps files";
    EXPECT_EQ(fs::exists(fs::symlink_status(place)), row.stays);
    if (row.stays) {
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(place)), row.name == "ALink");
        EXPECT_EQ(ReadWorkspaceState(place, {}), standing);
    }
    EXPECT_EQ(ReadWorkspaceState(users, {}), usersBefore);
    bool named = false;
    for (const auto& text : log.Texts()) {
        named = named || text.find(place) != std::string::npos;
    }
    EXPECT_EQ(named, row.stays);
}

INSTANTIATE_TEST_SUITE_P(AtItsName, HeldChangeDirectory, ::testing::ValuesIn(standingRows),
                         [](const ::testing::TestParamInfo<StandingRow>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
