/*
 * Tests how the number of CPUs a process may use is found from Linux control groups, in three
 * stages. Quota texts are turned into a CPU count, the process's group and mount tables are turned
 * into the folders of its group, and the folders from the group up to the mount point are searched
 * for the tightest quota. The first two stages work on plain strings; the last one reads files,
 * which the tests lay out in a temporary directory.
 */
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Internal/CpuQuota.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::CpuQuota {
namespace {

// The answer for no limit, and equally for text that cannot be understood: in both cases the quota
// says nothing about the CPU count.
constexpr auto kNone = std::nullopt;

TEST(CpuQuota, ReadsCpuMax) {
    // The count is quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and 100001 /
    // 100000 gives 2 as well. Rounding up also keeps a small quota from giving zero CPUs. A result
    // too large for the return type is held at its maximum, 4294967295, instead of wrapping round.
    const struct {
        const char* name;
        const char* text;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"no quota", "max 100000\n", kNone},
        {"one and a half CPUs round up", "150000 100000\n", 2u},
        {"half a CPU still allows one", "50000 100000\n", 1u},
        {"whole CPUs", "400000 100000", 4u},
        {"just over a whole CPU", "100001 100000", 2u},
        {"largest quota", "9223372036854775807 1", 4294967295u},
        {"quota alone", "150000", kNone},
        {"three fields", "150000 100000 7", kNone},
        {"zero period", "150000 0", kNone},
        {"negative quota", "-1 100000", kNone},
        {"digits then letters", "15x000 100000", kNone},
        {"number too large", "99999999999999999999 100000", kNone},
        {"garbage", "the quota\n", kNone},
        {"empty", "", kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FromCpuMax(c.text), c.cpus) << c.name;
    }
}

TEST(CpuQuota, ReadsTheCfsFiles) {
    // Version 1 keeps quota and period in separate files and writes -1 for no quota, where version
    // 2 writes "max". An empty period makes the quota unusable, since there is nothing to divide
    // by.
    const struct {
        const char* name;
        const char* quota;
        const char* period;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"no quota", "-1\n", "100000\n", kNone},         {"two and a half CPUs round up", "250000\n", "100000\n", 3u},
        {"a tenth of a CPU", "10000\n", "100000\n", 1u}, {"garbage quota", "lots\n", "100000\n", kNone},
        {"empty period", "100000\n", "", kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FromCfs(c.quota, c.period), c.cpus) << c.name;
    }
}

// Lines of /proc/self/mountinfo, cut to the fields that matter.
std::string Mount(const std::string& root, const std::string& point, const std::string& type,
                  const std::string& options) {
    // The root and the mount point are the fourth and fifth fields. The optional fields, here
    // shared:4, can vary in number, so the type must be looked for after the lone dash and not at
    // a fixed position.
    return "30 23 0:26 " + root + " " + point + " rw,nosuid shared:4 - " + type + " " + type + " " + options + "\n";
}

TEST(CpuQuota, FindsTheGroupsFoldersOnEachHierarchy) {
    const std::string v2 = Mount("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");
    // Version 1 mounts its controllers separately, so only the first of these can hold a CPU
    // quota; the unified mount beside it is version 2.
    const std::string hybrid = Mount("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                               Mount("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory") +
                               Mount("/", "/sys/fs/cgroup/unified", "cgroup2", "rw");
    // A folder is the mount point, the group's path below it, and whether it is version 2. The
    // path is taken relative to the mount's root: group /docker/0f3a/worker on a mount of
    // /docker/0f3a gives /worker. The match has to end at a slash or at the end of the path, or
    // 0f3ab would pass for 0f3a. Mount points have a space written as \040, which must be turned
    // back before the folder can be opened.
    const struct {
        const char* name;
        std::string cgroup;
        std::string mountinfo;
        std::vector<GroupFolder> folders;
    } cases[] = {
        {"v2 alone",
         "0::/user.slice/session-2.scope\n",
         Mount("/", "/", "ext4", "rw") + v2,
         {{"/sys/fs/cgroup", "/user.slice/session-2.scope", true}}},
        {"v2 at the root group", "0::/\n", v2, {{"/sys/fs/cgroup", "", true}}},
        {"v1 and v2 side by side",
         "4:memory:/job\n3:cpu,cpuacct:/job/step\n0::/job\n",
         hybrid,
         {{"/sys/fs/cgroup/cpu,cpuacct", "/job/step", false}, {"/sys/fs/cgroup/unified", "/job", true}}},
        {"a container's own group mounted as its root",
         "0::/docker/0f3a\n",
         Mount("/docker/0f3a", "/sys/fs/cgroup", "cgroup2", "rw"),
         {{"/sys/fs/cgroup", "", true}}},
        {"below a container's group",
         "0::/docker/0f3a/worker\n",
         Mount("/docker/0f3a", "/sys/fs/cgroup", "cgroup2", "rw"),
         {{"/sys/fs/cgroup", "/worker", true}}},
        {"a group outside the mounted part",
         "0::/docker/0f3b\n",
         Mount("/docker/0f3a", "/sys/fs/cgroup", "cgroup2", "rw"),
         {}},
        {"a name that only starts like the mount's root",
         "0::/docker/0f3ab\n",
         Mount("/docker/0f3a", "/sys/fs/cgroup", "cgroup2", "rw"),
         {}},
        {"a group above the namespace's root", "0::/../../user.slice\n", v2, {}},
        {"a mount point with a space",
         "0::/a\n",
         Mount("/", "/cgroup\\040two", "cgroup2", "rw"),
         {{"/cgroup two", "/a", true}}},
        {"v1 without the CPU controller", "5:memory:/job\n", hybrid, {}},
        {"no cgroup file system", "0::/a\n", Mount("/", "/", "ext4", "rw"), {}},
        {"no group known", "", v2, {}},
        {"garbage", "nothing here", "at all", {}},
    };
    for (const auto& c : cases) {
        // The lists are compared in order, so with both versions present the version 1 folder has
        // to come first.
        EXPECT_EQ(GroupFolders(c.cgroup, c.mountinfo), c.folders) << c.name;
    }
}

// A hierarchy of groups on disk: every file named in `files` (a path below the mount point, and
// its text) is written.
class GroupTree {
public:
    void Write(const std::string& path, const std::string& text) {
        // An output stream does not create missing folders, and without them the write would fail
        // silently.
        std::filesystem::create_directories((_mount.Path() / path).parent_path());
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // a search reads it.
        std::ofstream(_mount.Path() / path) << text;
    }
    // The group is empty for the mount point itself and otherwise starts with a slash.
    std::optional<unsigned> Tightest(const std::string& group, bool v2) const {
        // The namespace has to be written out, as the member's own name hides the function meant
        // here.
        return CpuQuota::Tightest({_mount.Path().string(), group, v2});
    }

private:
    Testing::TemporaryDirectory _mount;
};

TEST(CpuQuota, TheTightestQuotaOfTheGroupAndItsParentsHolds) {
    GroupTree tree;
    tree.Write("cpu.max", "max 100000\n");
    // Three CPUs for everything below job. The groups under it have no quota, a looser one of 5.5
    // CPUs and a tighter one of 1.2 CPUs, which rounds up to 2.
    tree.Write("job/cpu.max", "300000 100000\n");
    tree.Write("job/step/cpu.max", "max 100000\n");
    tree.Write("job/step/inner/cpu.max", "550000 100000\n");
    tree.Write("job/other/cpu.max", "120000 100000\n");
    tree.Write("free/cpu.max", "max 100000\n");
    tree.Write("broken/cpu.max", "many\n");
    // The group itself says "max", so the search must go on to its parent instead of stopping at
    // the first file found.
    EXPECT_EQ(tree.Tightest("/job/step", true), 3u) << "a parent's quota";
    EXPECT_EQ(tree.Tightest("/job/step/inner", true), 3u) << "a looser quota below a tighter one";
    EXPECT_EQ(tree.Tightest("/job/other", true), 2u) << "the group's own, tighter than its parent's";
    EXPECT_EQ(tree.Tightest("/free", true), kNone);
    // Text that cannot be read counts as no quota, and the mount point above sets none either.
    EXPECT_EQ(tree.Tightest("/broken", true), kNone);
    // A missing folder does not end the search: the quota of job still holds.
    EXPECT_EQ(tree.Tightest("/job/gone", true), 3u) << "a group whose files are missing";
    EXPECT_EQ(tree.Tightest("", true), kNone) << "the mount point alone";
    EXPECT_EQ(tree.Tightest("/job/step", false), kNone) << "v1 reads other files";

    GroupTree v1;
    v1.Write("cpu.cfs_quota_us", "-1\n");
    v1.Write("cpu.cfs_period_us", "100000\n");
    v1.Write("job/cpu.cfs_quota_us", "150000\n");
    v1.Write("job/cpu.cfs_period_us", "100000\n");
    // No period file is written for this group, so its quota of 150000 cannot be turned into CPUs
    // and is passed over.
    v1.Write("half/cpu.cfs_quota_us", "150000\n");
    EXPECT_EQ(v1.Tightest("/job", false), 2u);
    EXPECT_EQ(v1.Tightest("", false), kNone);
    EXPECT_EQ(v1.Tightest("/half", false), kNone) << "a quota without its period";
}

} // namespace
} // namespace Kor::CpuQuota
