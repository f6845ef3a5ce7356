#pragma once

namespace Kor::Testing {

// Sets, for one scope, how many processors the library sees (std::thread::hardware_concurrency,
// and so the number of bands work is split into), through the definition of get_nprocs that
// comes with this helper into every test binary that uses it. Outside such scopes the real count
// holds.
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
