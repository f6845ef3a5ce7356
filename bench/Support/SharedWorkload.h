#pragma once

// A workload that the benchmarks of a program share (a served workspace, an engine, a client),
// made at first use and ended by the program's main once the benchmarks have run
// (bench/Support/Main.cpp). Held in a function-local static instead, it would end only while the
// program's statics are destroyed, and the statics that the library makes while it serves come
// after it and go first: its task and I/O threads would still be running on them.

#include <functional>
#include <memory>
#include <vector>

namespace Kor::Bench {

// How each workload made so far ends, in the order they were made.
inline std::vector<std::function<void()>>& WorkloadEnds() {
    static std::vector<std::function<void()>> ends;
    return ends;
}

template <typename Workload>
Workload& SharedWorkload() {
    static std::unique_ptr<Workload> workload;
    if (!workload) {
        workload = std::make_unique<Workload>();
        WorkloadEnds().push_back([] { workload.reset(); });
    }
    return *workload;
}

// Ends every shared workload, the last made first.
inline void EndSharedWorkloads() {
    auto& ends = WorkloadEnds();
    while (!ends.empty()) {
        const auto end = std::move(ends.back());
        ends.pop_back();
        end();
    }
}

} // namespace Kor::Bench
