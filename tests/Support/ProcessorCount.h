#pragma once

namespace Kor::Testing {

// Sets, for one scope, how many processors the library sees (Kor::UsableCpuCount, and so the
// number of bands work is split into), through the definition of sched_getaffinity that comes
// with this helper into every test binary that uses it: the calling thread's affinity mask then
// reads as the CPUs 0 to count - 1 of a machine of that many, which refuses a smaller set as the
// system does. A CPU quota of the process's control group still caps the count. Outside such
// scopes the real mask holds.
class ScopedProcessorCount {
public:
    explicit ScopedProcessorCount(int count);
    ~ScopedProcessorCount();
    ScopedProcessorCount(const ScopedProcessorCount&) = delete;
    ScopedProcessorCount& operator=(const ScopedProcessorCount&) = delete;

private:
    int _previous;
};

} // namespace Kor::Testing
