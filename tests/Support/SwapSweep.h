#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Support/FileFaults.h"

namespace Kor::Testing {

// One task run again and again with a place exchanged for a link at another moment each time.
struct SwapSweep {
    // Sets the run's folders up afresh, before the exchange is armed.
    std::function<void()> prepare;
    // The task, with the exchange armed.
    std::function<void()> run;
    // After the run: "" when it did right, else what it did wrong.
    std::function<std::string(const SwapReport&)> judge;
};

// Runs the sweep with the place exchanged for the link just before the first call of the run that
// resolves a path (FileFaults::ArmSwap, scoped to the place), then before the second, and so on,
// until a run ends before that call comes: for good, or for `lasting` calls. The first three wrong
// runs fail the test, each naming the call that the exchange came at. Returns the number of runs in
// which the exchange was made, or -1 when some run was wrong.
std::int64_t SweepSwaps(const std::string& place, const std::string& link, std::int64_t lasting,
                        const SwapSweep& sweep);

} // namespace Kor::Testing
