#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AllocatedBytes.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/FolderChain.h"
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

struct BelowCase {
    const char* name;
    // Makes the workspace's entries below the root; links lead to the outside folder.
    std::function<void(const std::string& root, const std::string& outside)> make;
    // The path to delete, below the root.
    const char* path;
    // The parts left, below the temporary folder, and the entry that stays.
    std::vector<Part> left;
    const char* stays;
};

void PrintTo(const BelowCase& row, std::ostream* out) {
    *out << row.name;
}

class TreeDeletionBelow : public ::testing::TestWithParam<BelowCase> {};

// A path below a workspace's root is reached without following a link: a link at the path goes
// as a name, and a link on the way is named as the part left, with nothing behind it touched.
TEST_P(TreeDeletionBelow, ReachesThePathWithoutFollowingALink) {
    const BelowCase& row = GetParam();
    const TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    const std::string outside = directory / "outside";
    fs::create_directories(root);
    fs::create_directories(outside + "/Exchanges-0");
    WriteFileBytes(outside + "/Exchanges-0/notes.txt", "the user's notes");
    row.make(root, outside);
    const auto before = ReadWorkspaceState(outside, {});

    std::vector<Part> left;
    for (const auto& part : Sorn::DeleteTreeBelow(root, root + "/" + row.path)) {
        left.emplace_back(part.path.substr(directory.Path().string().size() + 1), part.cause);
    }
    EXPECT_EQ(left, row.left);
    if (*row.stays != 0) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(root + "/" + row.stays)));
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + row.path)));
    }
    EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "");
}

const BelowCase belowCases[] = {
    {"AFolder",
     [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/Temporary/Change/Exchanges-0");
         WriteFileBytes(root + "/Temporary/Change/Exchanges-0/A=B", "");
     },
     "Temporary/Change/Exchanges-0",
     {},
     ""},
    {"NothingThere", [](const std::string&, const std::string&) {}, "Temporary/Change/Exchanges-0", {}, ""},
    {"ALinkAtThePath",
     [](const std::string& root, const std::string& outside) {
         fs::create_directories(root + "/Temporary/Change");
         fs::create_directory_symlink(outside + "/Exchanges-0", root + "/Temporary/Change/Exchanges-0");
     },
     "Temporary/Change/Exchanges-0",
     {},
     ""},
    {"ALinkOnTheWay",
     [](const std::string& root, const std::string& outside) {
         fs::create_directories(root + "/Temporary");
         fs::create_directory_symlink(outside, root + "/Temporary/Change");
     },
     "Temporary/Change/Exchanges-0",
     {{"Workspace/Temporary/Change", "it is a symbolic link, which is never followed"}},
     "Temporary/Change"},
    {"APathOutsideTheRoot",
     [](const std::string&, const std::string&) {},
     "../outside/Exchanges-0",
     {{"Workspace/../outside/Exchanges-0", "it is not below the folder that it is reached from"}},
     "../outside/Exchanges-0"},
};

INSTANTIATE_TEST_SUITE_P(Paths, TreeDeletionBelow, ::testing::ValuesIn(belowCases),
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

// Far deeper than the descriptors that the deleting process may have open, and deep enough that
// a frame on the stack per level would overflow it.
constexpr std::size_t deepChain = 24'000;
constexpr std::uint64_t fewDescriptors = 64;
// What a walk may allocate per level: its names and its levels' records. A path built from the top
// at every level would take thousands of bytes per level at this depth.
constexpr std::uint64_t bytesPerLevel = 2048;

struct DeepChainCase {
    const char* name;
    // Makes what lies at the bottom of the chain, through the deepest folder's descriptor.
    std::function<void(int bottom, const std::string& outside)> bottom;
    // The entry below the deepest folder that stays, with its cause; "" when all of it goes.
    const char* kept;
    std::string cause;
};

void PrintTo(const DeepChainCase& row, std::ostream* out) {
    *out << row.name;
}

class DeepChain : public ::testing::TestWithParam<DeepChainCase> {};

// A chain of any depth is judged and deleted by a process with few descriptors, in work that
// grows with the depth alone: nothing behind a link is touched, and a part that cannot go is named
// by its whole path and stays with the folders that hold it. Without a bound on the descriptors
// the walk would fail far up the chain; with a frame per level it would overflow the stack.
TEST_P(DeepChain, IsJudgedAndDeletedWithFewDescriptorsInWorkThatGrowsWithTheDepth) {
    const DeepChainCase& row = GetParam();
    const TemporaryDirectory directory;
    const std::string folder = directory / "work";
    const std::string outside = directory / "outside";
    EXPECT_EQ(RunInChild([&] {
                  // On a file system of the child's own, which goes with it: a disk that discards
                  // the blocks of every folder deleted would take minutes over the chain.
                  MountOwnFileSystem(directory.Path());
                  fs::create_directories(folder + "/entry");
                  ASSERT_NO_FATAL_FAILURE(MakeOutside(outside));
                  ASSERT_NO_FATAL_FAILURE(
                      MakeChain(folder + "/entry", deepChain, [&](int bottom) { row.bottom(bottom, outside); }));
                  const auto before = ReadWorkspaceState(outside, {});
                  const std::string bottom = ChainPath(folder + "/entry", deepChain);
                  std::vector<Part> expected;
                  if (*row.kept != 0) {
                      expected.emplace_back(bottom.substr(folder.size() + 1) + "/" + row.kept, row.cause);
                  }
                  int error = 0;
                  const FolderHandle held = FolderHandle::Open(folder, error);
                  ASSERT_EQ(error, 0);
                  LimitOpenFiles(fewDescriptors);

                  std::vector<UndeletablePart> judged;
                  {
                      const AllocatedBytes allocated;
                      if (const auto part = Sorn::FindUndeletablePart(held, "entry")) {
                          judged.push_back(*part);
                      }
                      EXPECT_LT(allocated.Count(), bytesPerLevel * deepChain);
                  }
                  if (*row.kept != 0) {
                      EXPECT_EQ(Below(folder, judged), std::vector<Part>({{expected.front().first, immutable}}));
                  } else {
                      EXPECT_EQ(Below(folder, judged), std::vector<Part>());
                  }
                  std::vector<UndeletablePart> left;
                  {
                      const AllocatedBytes allocated;
                      left = Sorn::DeleteTree(held, "entry");
                      EXPECT_LT(allocated.Count(), bytesPerLevel * deepChain);
                  }
                  EXPECT_EQ(Below(folder, left), expected);
                  EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/entry")), !expected.empty());
                  EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "");
              }),
              0);
}

const DeepChainCase deepChainCases[] = {
    {"NothingBelow", [](int, const std::string&) {}, "", ""},
    {"FilesAndLinksToOutside",
     [](int bottom, const std::string& outside) {
         WriteAt(bottom, "Scan-1.ply");
         ASSERT_EQ(symlinkat(outside.c_str(), bottom, "Scans"), 0);
         ASSERT_EQ(symlinkat((outside + "/locked").c_str(), bottom, "locked"), 0);
     },
     "",
     ""},
    {"AnImmutableFile",
     [](int bottom, const std::string&) {
         WriteAt(bottom, "Scan-1.ply");
         WriteAt(bottom, "Scan-2.ply");
         const UniqueDescriptor file(openat(bottom, "Scan-2.ply", O_RDONLY | O_CLOEXEC));
         int flags = FS_IMMUTABLE_FL;
         ASSERT_EQ(ioctl(file.Get(), FS_IOC_SETFLAGS, &flags), 0);
     },
     "Scan-2.ply",
     "Operation not permitted"},
};

INSTANTIATE_TEST_SUITE_P(AtTheBottom, DeepChain, ::testing::ValuesIn(deepChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that cannot open a single folder more is left with the chain and one part naming
// why, instead of failing on its way down or further up.
TEST(TreeDeletion, LeavesAChainWhoseFoldersCannotBeOpenedWithOnePart) {
    const TemporaryDirectory directory;
    const std::string folder = directory / "work";
    fs::create_directories(folder + "/entry");
    ASSERT_NO_FATAL_FAILURE(MakeChain(folder + "/entry", 100, [](int bottom) { WriteAt(bottom, "Scan-1.ply"); }));
    EXPECT_EQ(RunInChild([&] {
                  int error = 0;
                  const FolderHandle held = FolderHandle::Open(folder, error);
                  ASSERT_EQ(error, 0);
                  // Every descriptor up to the limit taken, so that the next folder opened fails.
                  std::vector<UniqueDescriptor> taken;
                  LimitOpenFiles(fewDescriptors);
                  for (UniqueDescriptor next(dup(held.Descriptor())); next.IsOpen();
                       next.Reset(dup(held.Descriptor()))) {
                      taken.push_back(std::move(next));
                  }
                  EXPECT_EQ(Below(folder, Sorn::DeleteTree(held, "entry")),
                            std::vector<Part>({{"entry", "Too many open files"}}));
              }),
              0);
    EXPECT_TRUE(fs::exists(ChainPath(folder + "/entry", 100) + "/Scan-1.ply"));
}

// A folder of the chain, far above the folders held open, is exchanged with a link to an
// outside chain of the same names at any moment of the deletion: the way back up takes no folder
// but the one it went down through, so nothing outside is deleted or emptied, and the folder
// that moved away is named as left, emptied where it went.
TEST(TreeDeletion, ReturnsUpAChainOnlyThroughTheFoldersItWentDown) {
    constexpr std::size_t depth = 80;
    constexpr std::size_t swappedLevel = 10;
    const TemporaryDirectory directory;
    const std::string folder = directory / "work";
    const std::string outside = directory / "outside";
    const std::string link = directory / "link";
    const std::string place = ChainPath(folder + "/entry", swappedLevel);
    // On a file system of the child's own, as above.
    EXPECT_EQ(RunInChild([&] {
    MountOwnFileSystem(directory.Path());
    int moved = 0;
    int swaps = 0;
    for (std::int64_t swapAt = 0;; swapAt += 3) {
        fs::remove_all(folder);
        fs::remove_all(outside);
        fs::remove_all(link);
        fs::create_directories(folder + "/entry");
        fs::create_directories(outside);
        ASSERT_NO_FATAL_FAILURE(MakeChain(folder + "/entry", depth, [](int bottom) { WriteAt(bottom, "Scan-1.ply"); }));
        ASSERT_NO_FATAL_FAILURE(MakeChain(outside, depth, [](int bottom) { WriteAt(bottom, "Scan-1.ply"); }));
        WriteFileBytes(outside + "/notes.txt", "the user's notes");
        fs::create_directory_symlink(outside, link);
        const auto before = ReadWorkspaceState(outside, {});

        std::vector<UndeletablePart> left;
        int error = 0;
        const FolderHandle held = FolderHandle::Open(folder, error);
        ASSERT_EQ(error, 0);
        FileFaults::ArmSwap(swapAt, place, link, place);
        left = Sorn::DeleteTree(held, "entry");
        FileFaults::Disarm();
        const SwapReport report = FileFaults::TakeSwap();

        EXPECT_EQ(StateDifference(ReadWorkspaceState(outside, {}), before), "") << "swapped at " << swapAt;
        for (const auto& part : left) {
            EXPECT_EQ(part.path, place) << "swapped at " << swapAt;
            moved += part.cause == "it was moved elsewhere meanwhile, and is not followed there";
        }
        if (!report.reached) {
            EXPECT_TRUE(left.empty());
            break;
        }
        swaps += report.swapped;
    }
    EXPECT_GT(swaps, 0);
    // The swaps after the walk went past the folder but before it came back find it moved.
    EXPECT_GT(moved, 0);
    }), 0);
}

} // namespace
} // namespace Kor::Testing
