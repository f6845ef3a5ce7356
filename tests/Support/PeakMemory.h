#pragma once

#include <cstdint>
#include <string>

namespace Kor::Testing {

// How far the process's resident memory rose at its peak since a start: the kernel's high-water
// mark (VmHWM) is set back to the resident size at the start, so that only what runs after it
// counts, not what the tests before it in this process left behind.
class PeakMemory {
public:
    // Sets the peak back to what is resident now.
    PeakMemory();
    // Whether the peak was set back: without it the growth cannot be told, and a check of it
    // would pass or fail by what earlier tests in the process held.
    bool Measures() const { return m_why.empty(); }
    // Why the peak could not be set back, naming the kernel facility that is missing; empty when
    // it was.
    const std::string& Why() const { return m_why; }
    // The kibibytes at the peak above the resident size at the start.
    std::int64_t KibibytesAbove() const;

private:
    std::int64_t m_start = 0;
    std::string m_why;
};

} // namespace Kor::Testing
