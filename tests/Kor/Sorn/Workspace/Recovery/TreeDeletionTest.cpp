#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <linux/fs.h>

#include <gtest/gtest.h>

#include "Support/ChildProcess.h"
#include "Support/FileObstacles.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using FileSystem::FolderHandle;
using Sorn::UndeletablePart;

const std::string immutable = "it is marked immutable, which keeps everyone from deleting it";
const std::string mountPoint = "it is a mount point, where another file system is attached";

// A part as a row names it: the path below the folder held, and the cause.
using Part = std::pair<std::string, std::string>;

std::vector<Part> Below(const std::string& folder, const std::vector<UndeletablePart>& parts) {
    std::vector<Part> below;
    for (const auto& part : parts) {
        below.emplace_back(part.path.substr(folder.size() + 1), part.cause);
    }
    return below;
}

// The outside folder that links lead to: files of another tree, one of them immutable, so that a
// judgement that followed a link would find it.
void MakeOutside(const std::string& outside) {
    fs::create_directories(outside + "/Scans");
    WriteFileBytes(outside + "/Scans/Scan-1.ply", "theirs");
    WriteFileBytes(outside + "/locked", "theirs");
    ASSERT_TRUE(SetFileFlag(outside + "/locked", FS_IMMUTABLE_FL, true))
        << "The immutable flag (chattr +i) cannot be set on " << outside << ": the test needs a file system "
        << "that keeps it, and root.";
}

struct DeletionCase {
    const char* name;
    // Makes the entry "entry" in the folder; links may lead to the outside folder.
    std::function<void(const std::string& folder, const std::string& outside)> make;
    // The part that the judgement names, and its cause; nothing when all of it can go.
    std::vector<Part> judged;
    // The parts that the deletion leaves.
    std::vector<Part> left;
};

void PrintTo(const DeletionCase& row, std::ostream* out) {
    *out << row.name;
}

class TreeDeletion : public ::testing::TestWithParam<DeletionCase> {};

// What stands at the name in a folder held open is judged and deleted through that folder: a link
// goes as a name, and nothing it leads to is judged, emptied or deleted; what cannot go is named
// with its cause and stays, with the folders that hold it. Each row runs in a child of its own, in
// whose mount namespace a mount point can be made.
TEST_P(TreeDeletion, JudgesAndDeletesWhatStandsAtTheNameAndNothingALinkLeadsTo) {
    const DeletionCase& row = GetParam();
    const TemporaryDirectory directory;
    const ClearedFileFlags cleared(directory.Path().string());
    const std::string folder = directory / "work";
    const std::string outside = directory / "outside";
    fs::create_directories(folder);
    EXPECT_EQ(RunInChild([&] {
                  ASSERT_NO_FATAL_FAILURE(MakeOutside(outside));
                  ASSERT_NO_FATAL_FAILURE(row.make(folder, outside));
                  const auto before = ReadWorkspaceState(outside, {});
                  int error = 0;
                  const FolderHandle held = FolderHandle::Open(folder, error);
                  ASSERT_EQ(error, 0);

                  std::vector<UndeletablePart> judged;
                  if (const auto part = Sorn::FindUndeletablePart(held, "entry")) {
                      judged.push_back(*part);
                  }
                  EXPECT_EQ(Below(folder, judged), row.judged);
                  EXPECT_EQ(Below(folder, Sorn::PartsLeftAfterDeleting(held, "entry")), row.left);
                  EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/entry")), !row.left.empty());
                  for (const auto& [part, cause] : row.left) {
                      EXPECT_TRUE(fs::exists(fs::symlink_status(folder + "/" + part))) << part;
                  }
                  EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "");
              }),
              0);
}

const DeletionCase deletionCases[] = {
    {"AFile", [](const std::string& folder, const std::string&) { WriteFileBytes(folder + "/entry", "mine"); }, {}, {}},
    {"AFolderTree",
     [](const std::string& folder, const std::string&) {
         fs::create_directories(folder + "/entry/Scans/Scan-1");
         WriteFileBytes(folder + "/entry/Scans/Scan-1/Scan-1.ply", "mine");
         WriteFileBytes(folder + "/entry/Project-1.json", "{}");
     },
     {},
     {}},
    {"ALinkToAnOutsideFolder",
     [](const std::string& folder, const std::string& outside) {
         fs::create_directory_symlink(outside, folder + "/entry");
     },
     {},
     {}},
    {"AFolderHoldingLinksToAnOutsideFolderAndFile",
     [](const std::string& folder, const std::string& outside) {
         fs::create_directories(folder + "/entry/Scans");
         WriteFileBytes(folder + "/entry/Project-1.json", "{}");
         fs::create_directory_symlink(outside, folder + "/entry/Scans/Scan-1");
         fs::create_symlink(outside + "/locked", folder + "/entry/locked");
     },
     {},
     {}},
    {"AnImmutableFileBesideOthers",
     [](const std::string& folder, const std::string&) {
         fs::create_directories(folder + "/entry/Scans");
         WriteFileBytes(folder + "/entry/Project-1.json", "{}");
         WriteFileBytes(folder + "/entry/Scans/Scan-1.ply", "mine");
         ASSERT_TRUE(SetFileFlag(folder + "/entry/Scans/Scan-1.ply", FS_IMMUTABLE_FL, true));
     },
     {{"entry/Scans/Scan-1.ply", immutable}},
     {{"entry/Scans/Scan-1.ply", "Operation not permitted"}}},
    // Nothing on the mounted file system is the tree's to delete.
    {"AMountPoint",
     [](const std::string& folder, const std::string&) {
         fs::create_directories(folder + "/entry");
         MountOwnFileSystem(folder + "/entry");
         WriteFileBytes(folder + "/entry/Scan-1.ply", "on the mount");
     },
     {{"entry", mountPoint}},
     {{"entry", "Device or resource busy"}}},
};

INSTANTIATE_TEST_SUITE_P(WhatStandsAtTheName, TreeDeletion, ::testing::ValuesIn(deletionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reason for the handle forms: a folder held open and then replaced by a link to an outside
// folder that holds the same names is still the one judged and emptied. The outside tree, whose
// immutable file a judgement through the link would name, is neither judged nor touched.
TEST(TreeDeletion, StaysInTheFolderOpenedWhenALinkTakesItsPlace) {
    const TemporaryDirectory directory;
    const ClearedFileFlags cleared(directory.Path().string());
    const std::string outside = directory / "outside";
    ASSERT_NO_FATAL_FAILURE(MakeOutside(outside));
    fs::create_directories(outside + "/entry/Scans");
    WriteFileBytes(outside + "/entry/Scans/Scan-1.ply", "theirs");
    ASSERT_TRUE(SetFileFlag(outside + "/entry/Scans/Scan-1.ply", FS_IMMUTABLE_FL, true));
    fs::create_directories(directory / "work/entry/Scans");
    WriteFileBytes(directory / "work/entry/Scans/Scan-1.ply", "mine");
    const auto before = ReadWorkspaceState(outside, {});

    int error = 0;
    const FolderHandle held = FolderHandle::Open(directory / "work", error);
    ASSERT_EQ(error, 0);
    fs::rename(directory / "work", directory / "moved");
    fs::create_directory_symlink(outside, directory / "work");

    EXPECT_FALSE(Sorn::FindUndeletablePart(held, "entry"));
    EXPECT_TRUE(Sorn::PartsLeftAfterDeleting(held, "entry").empty());
    EXPECT_FALSE(fs::exists(directory / "moved/entry"));
    EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "");
    // A step by path, which the link now leads outside, would have found the outside's immutable file.
    EXPECT_EQ(Sorn::FindUndeletablePart(directory / "work/entry")->path, directory / "work/entry/Scans/Scan-1.ply");
}

} // namespace
} // namespace Kor::Testing
