/*
 * Works out how many CPUs the kernel's cgroup quotas leave to this process. OfThisProcess reads
 * the two /proc texts, GroupFolders matches groups to mounts, and Tightest climbs from each
 * resulting folder to its mount point, reading quota files at each level. A missing file, odd text
 * or unlimited quota turns into an empty optional on the way, so that it drops out of the
 * comparison and the smallest quota found wins. The parsing helpers mostly pass views into the
 * texts, which must therefore outlive the pieces split from them.
 */
#include "Kor/Core/Internal/CpuQuota.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace Kor::CpuQuota {

namespace {

constexpr std::string_view kSpace = " \t\n";

std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The whole text as one decimal number, or none.
std::optional<std::int64_t> Number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "100x". A minus sign is accepted: "-1" parses here and is turned away in Cpus.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> Cpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    // Rounds up without adding to the quota first, which could overflow: 150000 over 100000 is 1
    // with a remainder, so 2, while 200000 gives exactly 2. A quota below one period still gives
    // 1, never 0.
    const std::int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    // Capped before the cast, which would otherwise wrap a huge quota round to a small count.
    return static_cast<unsigned>(std::min<std::int64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// Empty parts are kept, so "a,,b" gives three and an empty text gives one; callers rely on this to
// find fields by position.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// Compares whole items: "cpu,cpuacct" lists "cpu", but "cpuset" does not.
bool Lists(std::string_view commaList, std::string_view item) {
    const auto items = Split(commaList, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Paths in mountinfo write a space, tab, newline and backslash as three octal digits after a
// backslash.
std::string Unescaped(std::string_view path) {
    std::string plain;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool octal =
            path[i] == '\\' && i + 3 < path.size() &&
            std::all_of(path.begin() + i + 1, path.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
            plain += static_cast<char>((path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 + (path[i + 3] - '0'));
            i += 3;
        } else {
            plain += path[i];
        }
    }
    return plain;
}

// The group's path below a mount of the hierarchy whose root is `root`, or none when the group
// lies outside it.
std::optional<std::string> Below(std::string_view group, std::string_view root) {
    // A group outside the process's cgroup namespace is shown with "/.." in its path; joined to
    // the mount point, that would lead out of the mount.
    if (group.empty() || group.front() != '/' || group.find("/..") != std::string_view::npos) {
        return std::nullopt;
    }
    if (root == "/") {
        // "/" becomes empty, the form in which Tightest recognises the mount point.
        return group == "/" ? std::string() : std::string(group);
    }
    // The character after the root must be a slash: under root "/a/b", group "/a/bc" is refused,
    // "/a/b/c" gives "/c", and "/a/b" itself gives an empty path.
    if (group.substr(0, root.size()) != root || (group.size() > root.size() && group[root.size()] != '/')) {
        return std::nullopt;
    }
    return std::string(group.substr(root.size()));
}

std::optional<std::string> ReadText(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return std::nullopt;
    }
    return text.str();
}

std::optional<unsigned> QuotaIn(const std::string& folder, bool v2) {
    if (v2) {
        const auto cpuMax = ReadText(folder + "/cpu.max");
        return cpuMax ? FromCpuMax(*cpuMax) : std::nullopt;
    }
    const auto quota = ReadText(folder + "/cpu.cfs_quota_us");
    const auto period = ReadText(folder + "/cpu.cfs_period_us");
    return quota && period ? FromCfs(*quota, *period) : std::nullopt;
}

} // namespace

std::optional<unsigned> FromCpuMax(std::string_view cpuMax) {
    const auto fields = Split(Trimmed(cpuMax), ' ');
    // "max 100000" passes this check too and is refused by Number.
    if (fields.size() != 2) {
        return std::nullopt;
    }
    return Cpus(Number(fields[0]), Number(fields[1]));
}

std::optional<unsigned> FromCfs(std::string_view quota, std::string_view period) {
    return Cpus(Number(Trimmed(quota)), Number(Trimmed(period)));
}

std::vector<GroupFolder> GroupFolders(std::string_view cgroup, std::string_view mountinfo) {
    // Each line is "hierarchy:controllers:path"; the v2 hierarchy has no controllers listed.
    std::optional<std::string_view> v2Group, cpuGroup;
    for (const auto line : Split(cgroup, '\n')) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const auto controllers = line.substr(first + 1, second - first - 1);
        // Only the first two colons separate fields, so a path may hold colons of its own.
        const auto path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            v2Group = path;
        } else if (Lists(controllers, "cpu")) {
            cpuGroup = path;
        }
    }
    // Each line is "id parent device root mountPoint options [optional fields] - type source superOptions".
    std::vector<GroupFolder> folders;
    for (const auto line : Split(mountinfo, '\n')) {
        const auto fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields varies, so what follows them is counted from the dash.
        // Four entries from there on make the reads up to dash + 3 valid.
        if (fields.size() < 5 || dash == fields.end() || std::distance(dash, fields.end()) < 4) {
            continue;
        }
        const auto type = *(dash + 1);
        const bool v2 = type == "cgroup2";
        const bool cpuV1 = type == "cgroup" && Lists(*(dash + 3), "cpu");
        const auto& group = v2 ? v2Group : cpuGroup;
        // A v1 mount without the "cpu" controller has been paired with cpuGroup above, and is
        // dropped here.
        if ((!v2 && !cpuV1) || !group) {
            continue;
        }
        if (const auto below = Below(*group, Unescaped(fields[3]))) {
            folders.push_back({Unescaped(fields[4]), *below, v2});
        }
    }
    return folders;
}

std::optional<unsigned> OfThisProcess() {
    std::optional<unsigned> tightest;
    // An unreadable file counts as empty text, which yields no folders and so no quota.
    const auto text = [](const char* path) { return ReadText(path).value_or(std::string()); };
    for (const auto& folder : GroupFolders(text("/proc/self/cgroup"), text("/proc/self/mountinfo"))) {
        const auto quota = Tightest(folder);
        if (quota && (!tightest || *quota < *tightest)) {
            tightest = quota;
        }
    }
    return tightest;
}

std::optional<unsigned> Tightest(const GroupFolder& folder) {
    std::optional<unsigned> tightest;
    std::string group = folder.group;
    while (true) {
        const auto quota = QuotaIn(folder.mountPoint + group, folder.v2);
        if (quota && (!tightest || *quota < *tightest)) {
            tightest = quota;
        }
        // Checked after the read, so that the mount point's own files are looked at before the
        // climb ends.
        if (group.empty()) {
            return tightest;
        }
        // Cuts the last part: "/a/b" becomes "/a", then empty. Below returns either an empty path
        // or one starting with a slash, so rfind finds one here; without it, erase would throw.
        group.erase(group.rfind('/'));
    }
}

} // namespace Kor::CpuQuota
