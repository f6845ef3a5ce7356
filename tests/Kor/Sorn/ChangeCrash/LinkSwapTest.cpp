#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"
#include "SwapRuns.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::OpenProject;

// A folder below the workspace root on the way to project 1's record or to its files, which
// another process exchanges with a symbolic link to a folder of the user's.
struct SwapPlace {
    std::string name;
    std::string place;
};

void PrintTo(const SwapPlace& row, std::ostream* out) {
    *out << row.name;
}

// In an order in which every other one, as CTest's two shards of this binary take the tests,
// gives the shards about the same time.
const SwapPlace swapPlaces[] = {
    {"TheProjectsFolder", "Projects/Project-1"},           {"TheFolderOfAllProjects", "Projects"},
    {"AScanFolder", "Projects/Project-1/Scans/Scan-1"},    {"TheRecordsFolder", "Temporary/Project-1/Change"},
    {"TheProjectsTemporaryFolder", "Temporary/Project-1"},
};

// The engine starts on the workspace and opens project 1, with the place and the link exchanged
// at the numbered call (none for a negative number) of those that name the place, a path below it
// or the folder that holds it, or a path relative to a folder's descriptor. A refusal is an
// answer: what it left is checked afterwards.
std::string StartAndOpen(const RunFolders& run, std::int64_t swapAt, const std::string& place,
                         std::int64_t lasting = 0) {
    return RunQuietly([&] {
        FileFaults::ArmSwap(swapAt, place, run.link, place, lasting);
        try {
            Sorn::Workspace workspace;
            workspace.Create(run.root);
            OpenProject open(1, workspace, 1000);
        } catch (const std::exception&) {}
        FileFaults::Disarm();
    });
}

// What every run starts from, made once for the suite: a workspace where an undo of a
// smoothing was killed half way and left its record, and the two states that starting on it may
// end in.
struct Start {
    TemporaryDirectory directory;
    std::string workspace = directory / "Start";
    WorkspaceState before; // as before the undo: the record put back
    WorkspaceState after;  // as after the undo
};

class LinkSwap : public ::testing::TestWithParam<SwapPlace> {
protected:
    static void SetUpTestSuite() {
        start = std::make_unique<Start>();
        ASSERT_NO_FATAL_FAILURE(KillAnUndoOfASmoothing(start->workspace, start->directory / "Smoothed"));
        const RunFolders run(start->directory / "Reference");
        std::string failure;
        Fresh(start->workspace, run, "");
        start->before = StartCleanly(run, failure);
        ASSERT_EQ(failure, "");
        // The undo's copies lie in the temporary area, which a start empties: the undo is run
        // whole, on a workspace of its own.
        fs::remove_all(run.root);
        MakeWorkspace(run.root);
        ASSERT_EQ(RunQuietly([&] {
                      Sorn::Workspace workspace;
                      workspace.Create(run.root);
                      OpenProject open(1, workspace, 1000);
                      Smooth()(workspace, open);
                      Undo(1)(workspace, open);
                  }),
                  "");
        start->after = StartCleanly(run, failure);
        ASSERT_EQ(failure, "");
        ASSERT_NE(start->before, start->after) << "the undo changes nothing";
    }
    static void TearDownTestSuite() { start.reset(); }
    void SetUp() override { ASSERT_FALSE(start->after.empty()) << "the start of the runs could not be made"; }

    static std::unique_ptr<Start> start;
};

std::unique_ptr<Start> LinkSwap::start;

// What a run left wrong, once the swap is undone: the user's folder or the link beside the
// workspace changed, or the workspace, after a clean start, neither as before the undo nor as
// after it. "" when nothing is wrong.
std::string WrongAfter(const RunFolders& run, const std::string& ended, const ExactTree& outsideBefore,
                       const Start& start) {
    return (ended.empty() ? std::string() : "\n  the run " + ended) +
           WrongAfterSwap(run, outsideBefore, start.before, start.after, "undo");
}

// The engine starts on a workspace whose undo of a smoothing was cut short, and opens project 1,
// while another process exchanges a folder of the workspace with a link to a folder of the
// user's, which holds a copy of what the folder held and a file of the user's. The exchange
// strikes once per run, just before the run's call number k that resolves a path (of those
// counted, see below), for every k from 0 until a run makes fewer calls; after each run it is
// undone. No run may change the user's folder or make anything outside the workspace, and a
// clean start afterwards must find project 1 exactly as before the undo or exactly as after it:
// a step that checks a path and then acts by it, instead of through a folder's descriptor opened
// without following links, fails at the call between the two.
//
// Which calls count. A run makes about 320 calls that resolve a path, every one below the
// workspace root or relative to a folder's descriptor, so counting only those leaves nothing out:
// the five places would take 1600 runs, each with a clean start after it, about two minutes of
// processor time. The sweep counts fewer: the calls that name the place, a path below it or the
// folder that holds it, and those relative to a descriptor, wherever its folder now lies. Any
// other call cannot resolve through the place: an exchange just before it acts as one just after
// it, and the two differ only in when reads through descriptors already open see the exchange,
// which act by no path. Every step that acts by a path through the place, or lists the folder
// that holds it, still has the exchange strike just before it. That leaves 735 runs (213, 231,
// 95, 75 and 121 by place, in the table's order), about a minute of processor time, which the
// table's order spreads over the two shards.
// Runs the sweep for the place: the exchange strikes before each counted call in turn, and, with
// a lasting, is taken back that many calls later.
void SweepSwaps(const SwapPlace& row, const Start& start, std::int64_t lasting) {
    const RunFolders run(start.directory / "Work");
    const std::string place = run.root + "/" + row.place;
    Fresh(start.workspace, run, row.place);
    const auto outsideBefore = ReadExactly(run.work, "Workspace");
    const std::string how = lasting > 0 ? " for " + std::to_string(lasting) + " call" : "";
    Sweep(run, place, row.place + " exchanged with a link" + how,
          {[&] { Fresh(start.workspace, run, row.place); },
           [&](std::int64_t swapAt) { return StartAndOpen(run, swapAt, place, lasting); },
           [&](const std::string& ended) { return WrongAfter(run, ended, outsideBefore, start); }});
}

TEST_P(LinkSwap, NoStepFollowsALinkPutInTheFoldersPlace) {
    SweepSwaps(GetParam(), *start, 0);
}

// A process that exchanges the folder and the link in a loop puts the folder back as well: a step
// that looks at the place twice, once to open it and once to tell what it is, may see the link the
// first time and the folder the second. The exchange lasts for one counted call here.
TEST_P(LinkSwap, NoStepTakesALinkThatComesAndGoesForAFile) {
    SweepSwaps(GetParam(), *start, 1);
}

// The check of the sweep itself: exchanged after every step of the run and exchanged back, the
// place leaves nothing wrong. The temporary area's folders are gone after the run (the start-up
// empties the area and the opening leaves nothing there), and nothing is left to exchange.
TEST_P(LinkSwap, AnExchangeAfterTheRunLeavesNothingWrong) {
    const auto& row = GetParam();
    const RunFolders run(start->directory / "Work");
    const std::string place = run.root + "/" + row.place;
    Fresh(start->workspace, run, row.place);
    const auto outsideBefore = ReadExactly(run.work, "Workspace");
    ASSERT_EQ(StartAndOpen(run, -1, place), "");
    if (row.place.rfind("Temporary/", 0) == 0) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
    } else {
        ASSERT_EQ(renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, run.link.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
        EXPECT_EQ(SwapBack(run, place), "");
    }
    EXPECT_EQ(WrongAfter(run, "", outsideBefore, *start), "");
}

INSTANTIATE_TEST_SUITE_P(Places, LinkSwap, ::testing::ValuesIn(swapPlaces),
                         [](const ::testing::TestParamInfo<SwapPlace>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
