#include "PeakMemory.h"

#include <fstream>
#include <string>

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

} // namespace

PeakMemory::PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    m_start = StatusKibibytes("VmRSS:");
    // Set back, the peak is what is resident, give or take what was touched in between.
    const std::int64_t peak = StatusKibibytes("VmHWM:");
    m_measures = m_start > 0 && peak >= 0 && peak - m_start < 1024;
}

std::int64_t PeakMemory::KibibytesAbove() const {
    return StatusKibibytes("VmHWM:") - m_start;
}

} // namespace Kor::Testing
