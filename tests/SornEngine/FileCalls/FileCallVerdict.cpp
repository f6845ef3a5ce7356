/*
 * Judges one recorded call at a time by its name, its flags and its resolved paths, keeping no
 * state between calls. Breach first asks LookFamily whether the call merely looks, then takes the
 * paths in order and returns the text for the first one that breaks the rule. A single name in a
 * known folder is judged by whether a link there would be followed; a longer path is a breach
 * unless it is a look that the table allows.
 */
#include "FileCallVerdict.h"

#include <regex>
#include <set>

namespace Kor::Testing {

namespace {

// The workspace has to come without a trailing "/". For "/ws" the path "/ws/a" is below, while
// "/ws" itself and "/ws2/a" are not: the first is too short, and the second has a "2" where the
// "/" must stand.
bool Below(const std::string& path, const std::string& workspace) {
    return path.size() > workspace.size() + 1 && path.compare(0, workspace.size(), workspace) == 0 &&
           path[workspace.size()] == '/';
}

bool Has(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

bool Opens(const std::string& call) {
    static const std::set<std::string> opens{"open",  "openat", "openat2",          "creat", "execve", "execveat",
                                             "chdir", "chroot", "name_to_handle_at"};
    return opens.count(call) > 0;
}

// The flags that decide whether the call follows a link in the last name's place.
std::string Flags(const FileCall& call) {
    std::string flags;
    for (std::size_t at = 2; at < call.arguments.size(); ++at) {
        flags += call.arguments[at] + " ";
    }
    if (call.call == "open" && call.arguments.size() > 1) {
        flags = call.arguments[1];
    }
    return flags;
}

// Whether the call goes through a link that stands in its last name's place.
bool FollowsLastName(const FileCall& call) {
    const auto flags = Flags(call);
    if (Opens(call.call)) {
        // Both flags are needed: O_CREAT alone opens what a link leads to, whereas with O_EXCL the
        // call fails if anything stands at the name.
        const bool made = Has(flags, "O_CREAT") && Has(flags, "O_EXCL");
        return !made && !Has(flags, "O_NOFOLLOW") && !Has(flags, "RESOLVE_NO_SYMLINKS") &&
               !(call.call == "execveat" && Has(flags, "AT_SYMLINK_NOFOLLOW"));
    }
    static const std::set<std::string> following{"chmod",      "chown",    "utime",       "utimes",    "truncate",
                                                 "truncate64", "setxattr", "removexattr", "futimesat", "mount"};
    static const std::set<std::string> unlessNoFollow{"fchmodat", "fchownat", "utimensat"};
    if (following.count(call.call) > 0) {
        return true;
    }
    if (unlessNoFollow.count(call.call) > 0) {
        return !Has(flags, "AT_SYMLINK_NOFOLLOW");
    }
    // Calls that are in none of the sets, such as mkdir, unlink and rename, act on the entry
    // itself; linkat does too unless it is told to follow.
    return call.call == "linkat" && Has(flags, "AT_SYMLINK_FOLLOW");
}

// A name that is one entry of its folder: no "/", and neither "." nor "..", nor empty.
bool OneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && !Has(name, "/");
}

// "Projects/Project-*" becomes "Projects/Project-[^/]*" and has to match the whole place, so
// "Projects/Project-1/Scans" does not fit.
bool Matches(const std::string& place, const std::string& pattern) {
    std::string expression;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const char c = pattern[at];
        if (pattern.compare(at, 3, "/**") == 0) {
            expression += "(/.*)?";
            at += 2;
        } else if (pattern.compare(at, 2, "**") == 0) {
            expression += ".*";
            ++at;
        } else if (c == '*') {
            expression += "[^/]*";
        } else if (std::string("\\^$.|?+()[]{}").find(c) != std::string::npos) {
            expression += std::string("\\") + c;
        } else {
            expression += c;
        }
    }
    return std::regex_match(place, std::regex(expression));
}

} // namespace

std::string LookFamily(const FileCall& call) {
    static const std::set<std::string> entries{"lstat", "lstat64", "readlink", "readlinkat", "lgetxattr", "llistxattr"};
    static const std::set<std::string> targets{"stat",     "stat64",    "newfstatat",       "fstatat64",
                                               "statx",    "access",    "faccessat",        "faccessat2",
                                               "getxattr", "listxattr", "inotify_add_watch"};
    if (entries.count(call.call) > 0) {
        return "lstat";
    }
    if (targets.count(call.call) > 0) {
        return Has(Flags(call), "AT_SYMLINK_NOFOLLOW") || Has(Flags(call), "IN_DONT_FOLLOW") ? "lstat" : "stat";
    }
    return call.call == "statfs" || call.call == "statfs64" ? "statfs" : std::string();
}

std::string Breach(const FileCall& call, const std::string& workspace, const std::vector<AllowedLook>& allowed) {
    const auto family = LookFamily(call);
    for (const auto& named : call.paths) {
        if (!Below(named.path, workspace) || named.name.empty() || named.name == ".") {
            continue; // outside, the root itself, or a call on the descriptor's own file
        }
        // An absolute name has an empty folder and so never counts as one name, however short it
        // is.
        const bool oneName = !named.folder.empty() && OneName(named.name);
        const std::string way = named.throughDescriptorPath ? " (below /proc/self/fd)" : "";
        if (oneName) {
            if (family.empty() && FollowsLastName(call)) {
                return (Opens(call.call) ? "opened by one name without O_NOFOLLOW" : "changed through a link") + way +
                       ": " + named.path;
            }
            // A look by one name passes without a row in the table, whether or not it follows a
            // link.
            continue;
        }
        if (!family.empty()) {
            const auto place = named.path.substr(workspace.size() + 1);
            bool listed = false;
            for (const auto& look : allowed) {
                for (const auto& pattern : look.places) {
                    listed = listed || (look.family == family && Matches(place, pattern));
                }
            }
            if (listed) {
                continue;
            }
            return "looked at (" + family + ") by a path that no allowed look lists" + way + ": " + named.path;
        }
        return (Opens(call.call) ? "opened by a path that can follow a link" : "changed by a path") + way + ": " +
               named.path;
    }
    return std::string();
}

// "/ws/Projects/Project-12" in "/ws" gives "Projects/Project-<n>". A path outside keeps its full
// length, but its numbers are replaced too.
std::string PlaceKind(const std::string& path, const std::string& workspace) {
    const auto place = Below(path, workspace) ? path.substr(workspace.size() + 1) : path;
    return std::regex_replace(place, std::regex("[0-9]+"), "<n>");
}

} // namespace Kor::Testing
