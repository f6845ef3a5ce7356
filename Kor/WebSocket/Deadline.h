#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Kor::WebSocket {

// Waits on the condition variable until the condition holds or the time-out has passed; the
// condition is tested first, after every wake-up and once more at the deadline, which decides.
// Any int time-out is valid: one of 0 or less makes a single test.
template <typename Condition>
bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int timeoutMilliseconds,
                     Condition&& holds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::int64_t(timeoutMilliseconds) * 1000000);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        condition.wait_until(lock, deadline);
    }
    return true;
}

} // namespace Kor::WebSocket
