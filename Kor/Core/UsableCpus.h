#pragma once

namespace Kor {

// The number of CPUs this process may use, at least one; every pool of worker threads of the
// library is sized from it, so that a process kept to one CPU does not start a thread for every
// CPU of the machine.
//
// It is the count of CPUs in the calling thread's affinity mask (what taskset or a container's
// cpuset leaves it), capped by the CPU time its control group may take where a quota is set: the
// cgroup v2 file cpu.max ("quota period", "max" for none) or the cgroup v1 files
// cpu.cfs_quota_us and cpu.cfs_period_us (-1 for none), of the process's own group and of every
// group above it, the tightest counting. A quota that is a fraction of a CPU is rounded up: 1.5
// CPUs of time allow two threads, which then share it. Machines of more CPUs than a cpu_set_t
// holds (1,024) are counted in full.
//
// The mask is read at every call, a single system call, so that one changed while the process
// runs counts from the next pool sized. The quota is read once, at the first call: its files lie
// on the cgroup file system, and a group's quota is set before its work starts. Files that are
// missing or cannot be read count as no quota.
unsigned UsableCpuCount();

} // namespace Kor
