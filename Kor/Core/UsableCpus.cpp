#include "Kor/Core/UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <thread>

#include <sched.h>

#include "Kor/Core/Internal/CpuQuota.h"

namespace Kor {

namespace {

// A CPU set of a size chosen at run time, for machines of more CPUs than cpu_set_t holds.
class CpuSet {
public:
    explicit CpuSet(std::size_t cpus) : _set(CPU_ALLOC(cpus)), _bytes(CPU_ALLOC_SIZE(cpus)) {
        if (_set == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~CpuSet() { CPU_FREE(_set); }
    CpuSet(const CpuSet&) = delete;
    CpuSet& operator=(const CpuSet&) = delete;

    cpu_set_t* Get() const { return _set; }
    std::size_t Bytes() const { return _bytes; }

private:
    cpu_set_t* _set;
    std::size_t _bytes;
};

// The CPUs of the calling thread's affinity mask. The system refuses a set smaller than its own
// count of possible CPUs with EINVAL: the set then doubles until it holds them.
std::optional<unsigned> AffinityCpus() {
    constexpr std::size_t kMostCpus = std::size_t{1} << 20;
    for (std::size_t cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
        const CpuSet set(cpus);
        if (sched_getaffinity(0, set.Bytes(), set.Get()) == 0) {
            return static_cast<unsigned>(CPU_COUNT_S(set.Bytes(), set.Get()));
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return std::nullopt;
}

} // namespace

unsigned UsableCpuCount() {
    static const std::optional<unsigned> quota = CpuQuota::OfThisProcess();
    unsigned cpus = AffinityCpus().value_or(std::thread::hardware_concurrency());
    if (quota) {
        cpus = std::min(cpus, *quota);
    }
    return std::max(1u, cpus);
}

} // namespace Kor
