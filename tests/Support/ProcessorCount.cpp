/*
 * Takes the place of sched_getaffinity in the test binary and answers from one process-wide
 * number, which ScopedProcessorCount swaps in and puts back.
 */
#include "Support/ProcessorCount.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <sched.h>

namespace Kor::Testing {

namespace {

std::atomic<int> chosen{0}; // 0: the real mask

} // namespace

ScopedProcessorCount::ScopedProcessorCount(int count) : _previous(chosen.exchange(count)) {}

// Scopes nest: each puts back the count it found, so they must end in the reverse order of their
// start.
ScopedProcessorCount::~ScopedProcessorCount() {
    chosen = _previous;
}

} // namespace Kor::Testing

// The system's affinity mask, which the library counts.
extern "C" int sched_getaffinity(pid_t pid, size_t bytes, cpu_set_t* set) noexcept {
    const int count = Kor::Testing::chosen;
    if (count > 0) {
        const auto cpus = static_cast<std::size_t>(count);
        // A byte of the set holds eight CPUs: for a count of 100, 12 bytes (96 bits) are refused
        // and 16 are enough.
        if (bytes * 8 < cpus) {
            errno = EINVAL;
            return -1;
        }
        std::memset(set, 0, bytes);
        for (std::size_t cpu = 0; cpu < cpus; ++cpu) {
            CPU_SET_S(cpu, bytes, set);
        }
        return 0;
    }
    using Real = int (*)(pid_t, size_t, cpu_set_t*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sched_getaffinity"));
    return real(pid, bytes, set);
}
