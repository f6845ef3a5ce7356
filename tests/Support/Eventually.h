/*
 * Repeats a check with short sleeps on the calling thread, timed by a clock that changes of the
 * system time do not move.
 */
#pragma once

#include <chrono>
#include <thread>

#include "Support/Patience.h"

namespace Kor::Testing {

// Polls until the condition holds; false after the time-out.
template <typename Condition>
bool Eventually(Condition&& condition, int timeoutMilliseconds = patientMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // The condition is tested before the clock, so it runs at least once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace Kor::Testing
