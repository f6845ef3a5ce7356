#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ProjectEdits.h"
#include "Support/FileFaults.h"
#include "Support/OpenWatch.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"
#include "SwapRuns.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// What a run left wrong that a clean start afterwards cannot show, judged before the exchange is
// undone; "" when nothing is.
using RunJudge = std::function<std::string(const RunFolders& run, const std::string& place)>;

// An edit of the open project 1, with the edits before it that it needs (an undo needs the
// change that it takes back). A close is the last edit of a project that has undo files. An
// edit that meets a link may fail naming it, but for one that goes on in the folders held
// whatever stands at their names (completes).
struct EditRow {
    std::string name;
    std::vector<Step> before;
    Step edit;
    // The folder of the edit's cache below the root, which the judgement leaves out.
    std::string cache = "";
    bool completes = false;
    RunJudge judge = {};
};

Step Close() {
    return [](Sorn::Workspace&, Sorn::OpenProject& open) { open.Close(); };
}

// A close empties the project's temporary folder that it holds, wherever that lies by now, and
// removes its name only while the name holds it: a link put at the name of any folder stays.
std::string LeftByTheClose(const RunFolders& run, const std::string& place) {
    const std::string temporary = run.root + "/Temporary/Project-1";
    const bool exchanged = fs::is_directory(fs::symlink_status(run.link));
    std::string wrong;
    if (exchanged && !fs::is_symlink(place)) {
        wrong += "\n    took away the link put in the place of " + place;
    }
    // The folder held lies where the link was when that is what was exchanged.
    if (exchanged && place == temporary) {
        std::error_code error;
        if (!fs::is_empty(run.link, error) || error) {
            wrong += "\n    left files in the temporary folder that it held, which now lies at " + run.link;
        }
    } else if (fs::exists(fs::symlink_status(temporary))) {
        wrong += "\n    left the temporary folder " + temporary;
    }
    return wrong.empty() ? std::string() : "close" + wrong;
}

const EditRow editRows[] = {
    {"Smooth", {}, Smooth()},
    {"UndoOfASmoothing", {Smooth()}, Undo(1)},
    {"RedoOfACut", {CutScans(), Undo(1)}, Redo(1)},
    {"RemoveVertices", {}, CutScans()},
    {"CloseAfterASmoothingAndACut", {Smooth(), CutScans()}, Close(), "", true, LeftByTheClose},
    {"Import", {}, Import()},
    {"AddMergeToProject", {WriteMerge()}, AddMerge()},
    // A smoothing first gives the temporary folder something that a copy must leave alone.
    {"CopyGroupsAfterASmoothing", {Smooth()}, CopyGroups()},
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

// In a child: the engine starts, opens project 1 and makes the edits before the row's edit; then
// the rest of the run. How the run ended, as RunQuietly says.
std::string RunRow(const EditRow& edit, const RunFolders& run, const Step& rest) {
    return RunQuietly([&] {
        Sorn::Workspace workspace;
        workspace.Create(run.root);
        Sorn::OpenProject open(1, workspace, 1000);
        for (const auto& step : edit.before) {
            step(workspace, open);
        }
        rest(workspace, open);
    });
}

// The edits of the row, without any exchange, on a workspace of its own; the place's folder is
// copied to the folder of names just before the edit and, where the edit made it, just after.
std::string RunWhole(const EditRow& edit, const RunFolders& run, const std::string& place, const std::string& names,
                     bool withEdit) {
    return RunRow(edit, run, [&](Sorn::Workspace& workspace, Sorn::OpenProject& open) {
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

// The row's run, with the place and the link exchanged just before the numbered call of the edit
// that names the place, a path below it or the folder that holds it, or a path relative to a
// folder's descriptor. A failing edit must say that a link is in the way; "" when it completed.
std::string RunWithSwap(const EditRow& edit, const RunFolders& run, const std::string& place, std::int64_t swapAt) {
    const std::string ended = RunRow(edit, run, [&](Sorn::Workspace& workspace, Sorn::OpenProject& open) {
        FileFaults::ArmSwap(swapAt, place, run.link, place);
        try {
            edit.edit(workspace, open);
        } catch (...) {
            FileFaults::Disarm();
            throw;
        }
        FileFaults::Disarm();
    });
    return ended.empty() && edit.judge ? edit.judge(run, place) : ended;
}

// Sweeps the row: each run with the place exchanged at another call, judged once the swap is
// undone. With reads watched, a run must also neither open nor read anything in the user's folder.
void SweepRow(const Row& row, const RowStart& start, bool watchReads) {
    const auto& [edit, placeRow] = row;
    const RunFolders run(start.directory / "Work");
    const std::string place = run.root + "/" + placeRow.place;
    FreshWithNames(start, run);
    const auto outsideBefore = ReadExactly(run.work, "Workspace");
    std::unique_ptr<OpenWatch> watch;
    std::string read;
    const auto fresh = [&] {
        FreshWithNames(start, run);
        if (watchReads) {
            watch = std::make_unique<OpenWatch>(run.outside);
        }
    };
    const auto runWithSwap = [&](std::int64_t swapAt) {
        const std::string ended = RunWithSwap(edit, run, place, swapAt);
        read = watch ? watch->Taken() : "";
        return ended;
    };
    const auto wrongAfter = [&](const std::string& ended) {
        const bool endedWell = ended.empty() || (!edit.completes && ended.find("symbolic link") != std::string::npos);
        return (endedWell ? std::string() : "\n  the edit " + ended) +
               (read.empty() ? std::string() : "\n  read outside the workspace:" + read) +
               WrongAfterSwap(run, outsideBefore, start.before, start.after, "edit", edit.cache);
    };
    const auto exchanges =
        Sweep(run, place, placeRow.place + " exchanged with a link", {fresh, runWithSwap, wrongAfter});
    EXPECT_GT(exchanges, 0) << placeRow.place << " was never exchanged";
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
// into the user's folder or deletes from it at the call after the exchange. A close goes on in the
// folders it holds: it fails at no link, and leaves the link and nothing of its temporary folder.
TEST_P(EditLinkSwap, ChangesNothingOutsideTheWorkspace) {
    SweepRow(GetParam(), start, false);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return std::get<0>(info.param).name + "With" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EditsAndPlaces, EditLinkSwap,
                         ::testing::Combine(::testing::ValuesIn(editRows), ::testing::ValuesIn(placeRows)), RowName);

// The tasks that keep their results in a folder of their own between requests (the merge in the
// temporary folder, the heat map in the project's folder) and the merge added to the project,
// each with a folder on its way exchanged: the folder of the results, one above it, or the scans
// that the task reads. The user's folder holds files of the names that the task reads, alike to
// the byte: a task that follows the link reads them as its own, so besides the judgement above,
// no run may open or read anything there.
class ResultLinkSwap : public EditLinkSwap {};

const EditRow mergeAgain{"MergeAgain", {MergeScans(30)}, MergeScans(20)};
const EditRow firstMerge{"FirstMerge", {}, MergeScans(20)};
const EditRow heatMap{"HeatMap", {}, MakeHeatMap(), "Projects/Project-1/HeatMap"};
const EditRow addMerge{"AddMergeToProject", {WriteMerge()}, AddMerge()};
const PlaceRow temporaryFolder{"TheTemporaryFolder", "Temporary/Project-1"};
const PlaceRow mergeFolder{"TheMergeFolder", "Temporary/Project-1/Merge"};
const PlaceRow projectFolder{"TheProjectFolder", "Projects/Project-1"};
const PlaceRow heatMapFolder{"TheHeatMapFolder", "Projects/Project-1/HeatMap"};
const PlaceRow scansFolder{"TheScansFolder", "Projects/Project-1/Scans"};

const Row resultRows[] = {
    {mergeAgain, temporaryFolder}, {mergeAgain, mergeFolder}, {firstMerge, scansFolder},   {heatMap, projectFolder},
    {heatMap, heatMapFolder},      {heatMap, scansFolder},    {addMerge, temporaryFolder}, {addMerge, mergeFolder},
};

TEST_P(ResultLinkSwap, ReadsAndChangesNothingOutsideTheWorkspace) {
    SweepRow(GetParam(), start, true);
}

INSTANTIATE_TEST_SUITE_P(TasksAndPlaces, ResultLinkSwap, ::testing::ValuesIn(resultRows), RowName);

} // namespace
} // namespace Kor::Testing
