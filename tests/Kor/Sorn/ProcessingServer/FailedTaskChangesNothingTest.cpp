/*
 * Makes file system calls of one kind fail at chosen positions while a project task runs, then
 * checks that the failed task left memory and disk as they were and works when sent again. A
 * reference scenario runs the task first with nothing failing, which yields the number of calls to
 * sweep over and the report and state to expect. The sweep then builds a new scenario for each
 * position, compares it with its own state from before the fault and, after the retry, with the
 * reference. Rows whose task is expected to complete despite the fault skip the retry.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/FileFaults.h"
#include "TaskScenario.h"

namespace Kor::Testing {
namespace {

using Calls = FileFaults::Calls;

// Every row's setup begins with this rename, so the tested task always meets a project that has
// already been edited.
const Request renameGroup{"SetGroup", {{"index", 1}, {"name", "Front"}}, {}};
const Request smoothAll{"Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}}, {}};
// Empties scan 1, whose group leaves the project, and cuts one corner off scan 2.
const Request cutScans{
    "RemoveVertices", {{"scans", {1, 2}}}, {VertexPayload({0, 1, 2, 3, 4, 5, 6, 7}), VertexPayload({0})}};
// The count matches the three edits that the undo rows set up (renameGroup, smoothAll, cutScans),
// so a single task has to take back all of them or none.
const Request undoThree{"UndoProjectActions", 3, {}};
// Needs undoThree as the last step of the setup, as the redo rows have it, or there would be
// nothing to bring back.
const Request redoThree{"RedoProjectActions", 3, {}};
// Provides the second project that removeBoth names by index 2.
const Request copyProject{"CopyProject", {{"index", 1}}, {}};
// Two projects in one task: a move refused for either must leave both in place.
const Request removeBoth{"RemoveProjects", {1, 2}, {}};

// The reference run, the failing run and the retry all send under this index, so a difference
// between their texts cannot come from it.
constexpr std::int64_t testedIndex = 1000;

enum class Sweep { EveryCall, LastCall };
enum class Outcome { Fails, Completes };

// The suite below fills these fields by position, so their order matters to every row. The name
// also becomes the gtest parameter name, which has to be unique and free of blanks and hyphens.
struct Case {
    std::string name;
    std::vector<Request> setup;
    Request request;
    Calls calls;
    int error;
    bool lasting; // every call from the failing one on fails, as on a full disk
    Sweep sweep;
    Outcome outcome; // Completes: the faults strike only once the change stands
};

// gtest finds this through argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state of its own: each scenario is local to the test body, so what one failing run
// leaves behind cannot reach the next.
class FailedTaskChangesNothingTest : public ::testing::TestWithParam<Case> {};

// For each call of the kind that the task makes, a fresh scenario runs the task with that call
// failing. A task that fails changes nothing, in memory or on disk, and names the cause; run
// again once the fault is gone, it does what the same task does where nothing failed.
TEST_P(FailedTaskChangesNothingTest, AndTheTaskDoesWhatItSaysOnceTheFaultIsGone) {
    const Case& row = GetParam();
    Scenario reference(row.setup);
    json expected;
    std::int64_t calls = 0;
    {
        // Position -1 matches no call, so the calls are counted while none fails. Arming comes
        // after the setup, as it does in the sweep, so that positions mean the same in both.
        ArmedFileFaults counting(row.calls, row.error, -1, false);
        expected = reference.Send(row.request, testedIndex);
        calls = FileFaults::Count();
    }
    ASSERT_EQ(expected.at("State"), "Completed") << expected;
    // With a count of zero the loop below would take no turn and the test would pass without
    // having checked a single failure.
    ASSERT_GT(calls, 0) << "the task makes no call that the fault can strike";
    // States taken with true are compared only with others taken with true, and the plain ones
    // only with plain ones; keep both sides of a comparison alike.
    const State done = reference.Now(true);
    const auto expectedText = reference.Text(expected, true);

    // With three counted calls, EveryCall runs positions 0, 1 and 2, and LastCall runs position 2
    // alone.
    for (std::int64_t from = row.sweep == Sweep::LastCall ? calls - 1 : 0; from < calls; ++from) {
        SCOPED_TRACE("call " + std::to_string(from) + " of " + std::to_string(calls) + " fails");
        // Built anew for each position, since a retried or completed task has changed its
        // scenario, and before the faults are armed, so that the setup itself cannot fail.
        Scenario scenario(row.setup);
        const State before = scenario.Now();
        json report;
        {
            // The enclosing block disarms the faults before the state is read and the task is sent
            // again; otherwise a lasting fault would strike the retry too.
            ArmedFileFaults faults(row.calls, row.error, from, row.lasting);
            report = scenario.Send(row.request, testedIndex);
        }
        if (row.outcome == Outcome::Completes) {
            ASSERT_EQ(report.at("State"), "Completed") << report;
            EXPECT_EQ(scenario.Text(report, true), expectedText);
            // The row that gets here has its removals refused, so remains may lie about that the
            // reference run deleted; both sides therefore pass through OutsideTemporary before
            // they are compared.
            EXPECT_EQ(OutsideTemporary(scenario.Now(true)), OutsideTemporary(done));
            continue;
        }
        ASSERT_EQ(report.at("State"), "Failed") << report;
        // The report must carry the system's own words for the injected errno, such as "No space
        // left on device" for ENOSPC.
        EXPECT_NE(report.at("Error").get<std::string>().find(std::strerror(row.error)), std::string::npos) << report;
        EXPECT_EQ(scenario.Now(), before);

        // Goes to the same scenario on purpose: anything the failed run left half done would show
        // as a difference from the reference.
        const auto retried = scenario.Send(row.request, testedIndex);
        EXPECT_EQ(scenario.Text(retried, true), expectedText);
        EXPECT_EQ(scenario.Now(true), done);
    }
}

// The rows that fail writes use a lasting ENOSPC, so nothing can be written after the first
// failure. Most rows that fail renames refuse one alone, which lets a task rename back what it had
// already moved; the SetProject row on a read-only file system refuses every later one as well.
INSTANTIATE_TEST_SUITE_P(
    Tasks, FailedTaskChangesNothingTest,
    ::testing::Values(Case{"UndoOfARenameASmoothingAndACutOnAFullDisk",
                           {renameGroup, smoothAll, cutScans},
                           undoThree,
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"UndoOfThemWithOneRenameRefused",
                           {renameGroup, smoothAll, cutScans},
                           undoThree,
                           Calls::Renames,
                           EROFS,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RedoOfThemOnAFullDisk",
                           {renameGroup, smoothAll, cutScans, undoThree},
                           redoThree,
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RedoOfThemWithOneRenameRefused",
                           {renameGroup, smoothAll, cutScans, undoThree},
                           redoThree,
                           Calls::Renames,
                           EROFS,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"SetProjectRenamingTheOpenProjectOnAFullDisk",
                           {renameGroup},
                           {"SetProject", {{"name", "Renamed"}}, {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"SetProjectRenamingTheOpenProjectOnAReadOnlyFileSystem",
                           {renameGroup},
                           {"SetProject", {{"name", "Renamed"}}, {}},
                           Calls::Renames,
                           EROFS,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"NewGroupOnAFullDisk",
                           {renameGroup},
                           {"NewGroup", {{"baseName", "Extra"}}, {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"CopyGroupsOnAFullDisk",
                           {renameGroup},
                           {"CopyGroups", {{"sourceIndexes", {2}}}, {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      // The importer reports a mesh that it cannot write as ignored, so only the save can fail it.
                      Case{"ImportWhoseProjectCannotBeSaved",
                           {renameGroup},
                           {"Import", {{"name", "Part"}}, {boxUpload}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::LastCall,
                           Outcome::Fails},
                      Case{"AddMergeToProjectOnAFullDisk",
                           {renameGroup},
                           {"AddMergeToProject", json(), {}},
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RemoveVerticesEmptyingAScanOnAFullDisk",
                           {renameGroup},
                           cutScans,
                           Calls::Writes,
                           ENOSPC,
                           true,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"SmoothWithOneRenameRefused",
                           {renameGroup},
                           smoothAll,
                           Calls::Renames,
                           EROFS,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RemoveProjectsOfTheOpenOneAndACopyWithOneMoveRefused",
                           {renameGroup, copyProject},
                           removeBoth,
                           Calls::Renames,
                           EACCES,
                           false,
                           Sweep::EveryCall,
                           Outcome::Fails},
                      Case{"RemoveProjectsOfTheOpenOneAndACopyWithDeletingRefused",
                           {renameGroup, copyProject},
                           removeBoth,
                           Calls::Removes,
                           EACCES,
                           true,
                           Sweep::EveryCall,
                           Outcome::Completes}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
