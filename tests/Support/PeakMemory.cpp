#include "PeakMemory.h"

#include <fstream>

namespace Kor::Testing {
namespace {

// The kibibytes after a key of /proc/self/status, such as "VmHWM:"; -1 when it is missing.
std::int64_t StatusKibibytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stoll(line.substr(key.size()));
        }
    }
    return -1;
}

// What the peak may stand above the resident size right after it was set back: memory that other
// threads touch between the two readings.
constexpr std::int64_t settledKibibytes = 64 << 10;

} // namespace

PeakMemory::PeakMemory() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    const bool written = static_cast<bool>(reset);
    m_start = StatusKibibytes("VmRSS:");
    const std::int64_t peak = StatusKibibytes("VmHWM:");
    if (written && m_start > 0 && peak >= 0 && peak - m_start < settledKibibytes) {
        return;
    }
    m_why = "Cannot measure a peak of memory: writing 5 to /proc/self/clear_refs " +
            std::string(written ? "was accepted" : "was refused") + ", and VmHWM is " + std::to_string(peak) +
            " kB with VmRSS at " + std::to_string(m_start) +
            " kB. The test needs a kernel that resets a process's peak resident size through "
            "/proc/<pid>/clear_refs (Linux 4.0 or later, built with CONFIG_PROC_PAGE_MONITOR).";
}

std::int64_t PeakMemory::KibibytesAbove() const {
    return StatusKibibytes("VmHWM:") - m_start;
}

} // namespace Kor::Testing
