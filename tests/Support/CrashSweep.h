#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Support/WorkspaceState.h"

namespace Kor::Testing {

// A kill sweep shows that an edit may be cut off at any of its file steps, where kills at random
// moments find only some. The edit runs in a child killed at its step 0, then again from its start
// killed at step 1, and so on, until a run passes its last step and ends by itself; after every run
// the caller starts again on what the run left, as after a crash, and checks it.
//
// - fresh, when given, puts the files back as they were before the edit, before every run. Left
//   empty, each run goes on from what the run before left, as a put-back cut off and run again does.
// - runKilledAt(step) runs the edit in a child (RunInChild) that arms the kill at the step
//   (FileFaults::ArmSteps, or FileFaults::Arm with Fault::Kill to count commits alone) and returns
//   the child's status: 0 when the edit ended by itself, 128 + SIGKILL when the kill struck. Any
//   other status fails the sweep, as does a sweep whose edit is still killed after `limit` runs
//   ("<what> never ends").
// - check(step, completed), when given, starts again and checks what the run left, after every
//   run, the one that completed too; failures in it name the step.
// Fatal failures end the sweep early: call it within ASSERT_NO_FATAL_FAILURE. Returns the number of
// runs that the kill struck.
struct KillSweep {
    // The edit, as failures name it.
    std::string what = "the edit";
    std::int64_t limit = 1000;
    std::function<void()> fresh;
    std::function<int(std::int64_t step)> runKilledAt;
    std::function<void(std::int64_t step, bool completed)> check;
};
std::int64_t SweepKills(const KillSweep& sweep);

// The usual check of a kill sweep: restart() starts again and returns the state found (any type
// with == and gtest printing; WorkspaceState shows its difference), which must be exactly `before`
// (the state without the edit) or exactly `after` (the state after a run without a kill); the
// run that completed must leave `after`. A check given in the sweep runs after the comparison.
// ChangeCrashTest shows a whole one.
template <typename State>
struct BeforeOrAfterSweep : KillSweep {
    // What the state describes, as failures name it.
    std::string subject = "the workspace";
    std::function<State()> restart;
    State before;
    State after;
};

struct SweepCounts {
    std::int64_t kills = 0;    // runs that the kill struck
    std::int64_t asBefore = 0; // of them, those that left the state as before
    std::int64_t asAfter = 0;  // those that left it as after, with the run that completed
};

// The entries by which the state differs from the reference, for a failure's message.
std::string SweepDifference(const WorkspaceState& state, const WorkspaceState& reference);
template <typename State>
std::string SweepDifference(const State& state, const State& reference) {
    return " " + ::testing::PrintToString(state) + " instead of " + ::testing::PrintToString(reference);
}

template <typename State>
SweepCounts SweepBeforeOrAfter(const BeforeOrAfterSweep<State>& sweep) {
    SweepCounts counts;
    KillSweep runs = sweep;
    runs.check = [&](std::int64_t step, bool completed) {
        const State state = sweep.restart();
        if (state == sweep.after) {
            ++counts.asAfter;
        } else if (completed) {
            ADD_FAILURE() << sweep.what << ", past its last step, ends unlike its run without a kill:"
                          << SweepDifference(state, sweep.after);
        } else if (state == sweep.before) {
            ++counts.asBefore;
        } else {
            ADD_FAILURE() << "killed at file step " << step << ", " << sweep.subject
                          << " is neither as before nor as after.\n  Against before:"
                          << SweepDifference(state, sweep.before)
                          << "\n  Against after:" << SweepDifference(state, sweep.after);
        }
        if (sweep.check) {
            sweep.check(step, completed);
        }
    };
    counts.kills = SweepKills(runs);
    return counts;
}

} // namespace Kor::Testing
