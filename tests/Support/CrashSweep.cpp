/*
 * Runs an edit again and again, killed one file step later each time, until a run ends by itself.
 * An edit of three steps is killed at 0, 1 and 2, completes at 3 and counts 3 kills.
 */
#include "Support/CrashSweep.h"

#include <csignal>

namespace Kor::Testing {

namespace {

// With ASSERTs, which return from a function without a value only.
void Sweep(const KillSweep& sweep, std::int64_t& kills) {
    // The count goes out by reference, so it also survives an early return from a failed ASSERT.
    for (std::int64_t step = 0;; ++step) {
        ASSERT_LT(step, sweep.limit) << sweep.what << " never ends";
        if (sweep.fresh) {
            sweep.fresh();
        }
        const int status = sweep.runKilledAt(step);
        const bool completed = status == 0;
        if (!completed) {
            ASSERT_EQ(status, 128 + SIGKILL)
                << sweep.what << " killed at file step " << step << " ends neither by itself nor by the kill";
            ++kills;
        }
        if (sweep.check) {
            SCOPED_TRACE(sweep.what + (completed ? " ended by itself, armed at file step " : " killed at file step ") +
                         std::to_string(step));
            sweep.check(step, completed);
        }
        // A fatal failure inside check returns only from check, so the loop has to ask for it.
        if (completed || ::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

} // namespace

std::string SweepDifference(const WorkspaceState& state, const WorkspaceState& reference) {
    return StateDifference(state, reference);
}

std::int64_t SweepKills(const KillSweep& sweep) {
    std::int64_t kills = 0;
    Sweep(sweep, kills);
    return kills;
}

} // namespace Kor::Testing
