/*
 * Repeats a task with the exchange one call later each time and gathers the verdicts. Each round
 * prepares, arms, runs, disarms and only then takes the report, which the judge sees and which
 * also decides whether to go on. A task with three such calls takes four rounds, the last one not
 * reaching its exchange.
 */
#include "Support/SwapSweep.h"

#include <gtest/gtest.h>

namespace Kor::Testing {

std::int64_t SweepSwaps(const std::string& place, const std::string& link, std::int64_t lasting,
                        const SwapSweep& sweep) {
    std::int64_t exchanges = 0;
    std::int64_t wrongs = 0;
    for (std::int64_t swapAt = 0;; ++swapAt) {
        // Bounds the sweep for a task whose number of calls never runs out.
        if (swapAt >= 5000) {
            ADD_FAILURE() << "the runs never end";
            return -1;
        }
        sweep.prepare();
        FileFaults::ArmSwap(swapAt, place, link, place, lasting);
        sweep.run();
        FileFaults::Disarm();
        const SwapReport swap = FileFaults::TakeSwap();
        exchanges += swap.swapped ? 1 : 0;
        const std::string wrong = sweep.judge(swap);
        if (!wrong.empty() && ++wrongs <= 3) {
            ADD_FAILURE() << "exchanged at call " << swapAt << " (" << swap.call << " " << swap.path << "): " << wrong;
        }
        if (!swap.reached) {
            break;
        }
    }
    EXPECT_EQ(wrongs, 0) << "of " << exchanges << " runs with the link in its place";
    EXPECT_GT(exchanges, 0) << "never exchanged";
    return wrongs == 0 ? exchanges : -1;
}

} // namespace Kor::Testing
