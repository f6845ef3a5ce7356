#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "Kor/Core/Internal/CpuQuota.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/Thread.h"
#include "Kor/Core/UsableCpus.h"
#include "Support/ProcessorCount.h"

namespace Kor {
namespace {

// The CPUs the calling thread may run on, lowest first.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// What the function reports on a thread of its own kept to the first `count` allowed CPUs.
unsigned CountOnNarrowedThread(std::size_t count) {
    const std::vector<int> allowed = AllowedCpus();
    unsigned seen = 0;
    Thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < std::min(count, allowed.size()); ++i) {
            CPU_SET(allowed[i], &set);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        seen = UsableCpuCount();
    }).join();
    return seen;
}

// A quota, where one is set, caps every count below; this machine's own count already holds it.
TEST(UsableCpuCount, FollowsANarrowedAffinityMask) {
    const unsigned all = UsableCpuCount();
    ASSERT_GE(all, 1u);
    ASSERT_LE(all, AllowedCpus().size());
    for (const unsigned narrowed : {1u, 2u}) {
        EXPECT_EQ(CountOnNarrowedThread(narrowed), std::min(narrowed, all)) << narrowed << " CPUs";
        EXPECT_EQ(BandCount(), all) << "the mask of the thread that narrowed its own is its own";
    }
}

TEST(UsableCpuCount, CountsEveryCpuOfAMachineLargerThanACpuSet) {
    const unsigned quota = CpuQuota::OfThisProcess().value_or(100000);
    for (const int cpus : {1, 3, CPU_SETSIZE, CPU_SETSIZE + 1, 5000}) {
        const Testing::ScopedProcessorCount machine(cpus);
        EXPECT_EQ(UsableCpuCount(), std::min(static_cast<unsigned>(cpus), quota)) << cpus << " CPUs";
    }
}

} // namespace
} // namespace Kor
