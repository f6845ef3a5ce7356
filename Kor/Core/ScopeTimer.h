#pragma once

#include <chrono>
#include <string>

#include <glog/logging.h>

namespace Kor {

// Elapsed steady-clock time as the timing lines show it: single-precision milliseconds.
inline double ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(static_cast<float>(nanoseconds) / 1000000.0f);
}

// Logs "<name> [<milliseconds> ms]" at INFO when it goes out of scope.
class ScopeTimer {
public:
    explicit ScopeTimer(std::string name) : name(std::move(name)), start(std::chrono::steady_clock::now()) {}
    ~ScopeTimer() { LOG(INFO) << name << " [" << ElapsedMilliseconds(start) << " ms]"; }
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

    std::string name;
    std::chrono::steady_clock::time_point start;
};

} // namespace Kor
