#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kor::CpuQuota {

// The CPUs a quota allows, rounded up: "150000 100000" (quota and period of a cgroup v2 cpu.max)
// gives 2. None for "max", for a quota or period that is not a positive number, and for text of
// any other shape.
std::optional<unsigned> FromCpuMax(std::string_view cpuMax);

// The same from the texts of cgroup v1's two files, cpu.cfs_quota_us and cpu.cfs_period_us; a
// quota of -1 is none.
std::optional<unsigned> FromCfs(std::string_view quota, std::string_view period);

// Where the CPU controller's files of this process's group lie on one mounted hierarchy: the
// folder mountPoint + group, the group's path below the mount ("" at the mount point itself, else
// starting with '/'), in the files of interface v2 (cpu.max) or v1 (cpu.cfs_*).
struct GroupFolder {
    std::string mountPoint;
    std::string group;
    bool v2 = false;
    bool operator==(const GroupFolder& other) const {
        return mountPoint == other.mountPoint && group == other.group && v2 == other.v2;
    }
};

// This process's group on each mounted hierarchy that controls CPU time, the cgroup v2 one and a
// cgroup v1 one that holds the "cpu" controller, from the texts of /proc/self/cgroup and
// /proc/self/mountinfo. A group's path is taken from the mount's root down, so that a container
// whose hierarchy is mounted at its own group finds its files at the mount point; a group outside
// the mounted part of the hierarchy gives no folder.
std::vector<GroupFolder> GroupFolders(std::string_view cgroup, std::string_view mountinfo);

// The tightest quota of the group and of every group above it up to the mount point: a parent's
// quota holds for all of its children together. Files that are missing or unreadable count as no
// quota.
std::optional<unsigned> Tightest(const GroupFolder& folder);

// The tightest quota of this process's groups on every hierarchy that controls CPU time.
std::optional<unsigned> OfThisProcess();

} // namespace Kor::CpuQuota
