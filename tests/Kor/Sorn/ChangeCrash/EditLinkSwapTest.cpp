#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"
#include "SwapRuns.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// An edit of the open project 1, with the edits before it that it needs (an undo needs the
// change that it takes back). A close is the last edit of a project that has undo files.
struct EditRow {
    std::string name;
    std::vector<Step> before;
    Step edit;
};

Step Close() {
    return [](Sorn::Workspace&, Sorn::OpenProject& open) { open.Close(); };
}

const EditRow editRows[] = {
    {"Smooth", {}, Smooth()},
    {"UndoOfASmoothing", {Smooth()}, Undo(1)},
    {"RedoOfACut", {CutScans(), Undo(1)}, Redo(1)},
    {"RemoveVertices", {}, CutScans()},
    {"CloseAfterASmoothingAndACut", {Smooth(), CutScans()}, Close()},
};

// A folder of project 1 that another process exchanges with a symbolic link to a folder of the
// user's, which holds files of the names that the folder holds.
struct PlaceRow {
    std::string name;
    std::string place;
};

const PlaceRow placeRows[] = {
    {"TheTemporaryFolder", "Temporary/Project-1"},
    {"TheProjectFolder", "Projects/Project-1"},
    {"TheScansFolder", "Projects/Project-1/Scans"},
};

void PrintTo(const EditRow& row, std::ostream* out) {
    *out << row.name;
}

void PrintTo(const PlaceRow& row, std::ostream* out) {
    *out << row.place;
}

using Row = std::tuple<EditRow, PlaceRow>;

// What the runs of one row start from: a workspace with project 1, the states that a clean start
// finds after the edits before the edit and after the edit too, and the user's folder as the place
// holds it when the edit is done: the user's files there bear the names that the edit writes.
struct RowStart {
    TemporaryDirectory directory;
    std::string workspace = directory / "Start";
    std::string names = directory / "Names";
    WorkspaceState before;
    WorkspaceState after;
};

// The edits of the row, without any exchange, on a workspace of its own; the place's folder is
// copied to the folder of names just before the edit and, where the edit made it, just after.
std::string RunWhole(const EditRow& edit, const RunFolders& run, const std::string& place, const std::string& names,
                     bool withEdit) {
    return RunQuietly([&] {
        Sorn::Workspace workspace;
        workspace.Create(run.root);
        Sorn::OpenProject open(1, workspace, 1000);
        for (const auto& step : edit.before) {
            step(workspace, open);
        }
        const auto keep = [&] {
            if (!names.empty() && !fs::exists(names) && fs::exists(run.root + "/" + place)) {
                CopyAsArchive(run.root + "/" + place, names);
            }
        };
        keep();
        if (withEdit) {
            edit.edit(workspace, open);
            keep();
        }
    });
}

class EditLinkSwap : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const auto& [edit, place] = GetParam();
        MakeWorkspace(start.workspace);
        const RunFolders reference(start.directory / "Reference");
        std::string failure;
        Fresh(start.workspace, reference, "");
        ASSERT_EQ(RunWhole(edit, reference, place.place, "", false), "");
        start.before = StartCleanly(reference, failure);
        ASSERT_EQ(failure, "");
        Fresh(start.workspace, reference, "");
        ASSERT_EQ(RunWhole(edit, reference, place.place, start.names, true), "");
        start.after = StartCleanly(reference, failure);
        ASSERT_EQ(failure, "");
        ASSERT_TRUE(fs::exists(start.names)) << place.place << " is never there";
        WriteFileBytes(start.names + "/notes.txt", "the user's notes");
    }

    RowStart start;
};

// The run's folders afresh, the user's folder holding files of the names that the edit writes.
void FreshWithNames(const RowStart& start, const RunFolders& run) {
    Fresh(start.workspace, run, "");
    CopyAsArchive(start.names, run.outside);
    fs::create_directory_symlink(run.outside, run.link);
}

// The engine starts, opens project 1 and makes the edits before the row's edit; then the place and
// the link are exchanged just before the numbered call of the edit that names the place, a path
// below it or the folder that holds it, or a path relative to a folder's descriptor. A failing
// edit must say that a link is in the way; "" when the edit completed.
std::string RunWithSwap(const EditRow& edit, const RunFolders& run, const std::string& place, std::int64_t swapAt) {
    return RunQuietly([&] {
        Sorn::Workspace workspace;
        workspace.Create(run.root);
        Sorn::OpenProject open(1, workspace, 1000);
        for (const auto& step : edit.before) {
            step(workspace, open);
        }
        FileFaults::ArmSwap(swapAt, place, run.link, place);
        try {
            edit.edit(workspace, open);
        } catch (...) {
            FileFaults::Disarm();
            throw;
        }
        FileFaults::Disarm();
    });
}

// The engine edits project 1 while another process exchanges one of the project's folders with a
// link to a folder of the user's, which holds files of the names that the edit writes there and a
// file of the user's. The exchange strikes once per run, just before the edit's call number k that
// resolves a path (of those that name the place, a path below it or the folder that holds it, or a
// path relative to a folder's descriptor, as LinkSwapTest counts them), for every k until the edit
// makes fewer calls, and lasts to the end of the run; it is then undone. No run may change the
// user's folder or make anything beside the workspace; an edit that fails says that a link is in
// its way; and a clean start afterwards finds project 1 exactly as before the edit or exactly as
// after it. An edit that acts by path, or that checks a folder and then acts by its path, writes
// into the user's folder or deletes from it at the call after the exchange.
TEST_P(EditLinkSwap, ChangesNothingOutsideTheWorkspace) {
    const auto& [edit, row] = GetParam();
    const RunFolders run(start.directory / "Work");
    const std::string place = run.root + "/" + row.place;
    FreshWithNames(start, run);
    const auto outsideBefore = ReadExactly(run.work, "Workspace");
    std::int64_t exchanges = 0;
    std::int64_t failures = 0;
    std::string others;
    for (std::int64_t swapAt = 0;; ++swapAt) {
        ASSERT_LT(swapAt, 10000) << "the runs never end";
        FreshWithNames(start, run);
        const std::string ended = RunWithSwap(edit, run, place, swapAt);
        const SwapReport swap = FileFaults::TakeSwap();
        ASSERT_TRUE(swap.armed) << "the run did not arm the swap: it " << ended;
        if (swap.reached && !swap.swapped) {
            // The place was not there yet: the run went on as the one without a swap.
            ASSERT_EQ(swap.error, ENOENT) << "cannot exchange " << place << " with " << run.link;
            continue;
        }
        exchanges += swap.swapped ? 1 : 0;
        const std::string found = swap.swapped ? SwapBack(run, place) : "";
        std::string wrong;
        if (!ended.empty() && ended.find("symbolic link") == std::string::npos) {
            wrong += "\n  the edit " + ended;
        }
        const auto outside = ReadExactly(run.work, "Workspace");
        if (outside != outsideBefore) {
            wrong += "\n  outside the workspace:" + TreeDifference(outside, outsideBefore);
        }
        std::string failure;
        const auto state = StartCleanly(run, failure);
        if (!failure.empty()) {
            wrong += "\n  the clean start and opening " + failure;
        }
        if (failure.empty() && state != start.before && state != start.after) {
            wrong += "\n  the workspace is neither as before the edit nor as after it.\n    Against before:" +
                     StateDifference(state, start.before) +
                     "\n    Against after:" + StateDifference(state, start.after);
        }
        const std::string at =
            swap.reached ? "at call " + std::to_string(swapAt) + ", " + swap.call + " " + BelowRoot(run, swap.path)
                         : "nowhere, after the edit's " + std::to_string(swap.counted) + " calls";
        if (!wrong.empty() && ++failures <= failuresShownWhole) {
            ADD_FAILURE() << row.place << " exchanged with a link " << at << found << ":" << BelowRoot(run, wrong);
        } else if (!wrong.empty()) {
            others += "\n  " + at;
        }
        if (!swap.reached) {
            break;
        }
    }
    EXPECT_GT(exchanges, 0) << row.place << " was never exchanged";
    if (failures > 0) {
        ADD_FAILURE() << row.place << " exchanged with a link fails " << failures << " of the " << exchanges
                      << " runs in which it was exchanged" << (others.empty() ? "." : "; besides those above:")
                      << others;
    }
}

INSTANTIATE_TEST_SUITE_P(EditsAndPlaces, EditLinkSwap,
                         ::testing::Combine(::testing::ValuesIn(editRows), ::testing::ValuesIn(placeRows)),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::get<0>(info.param).name + "With" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace Kor::Testing
