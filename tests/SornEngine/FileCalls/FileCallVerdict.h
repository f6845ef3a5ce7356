#pragma once

#include <string>
#include <vector>

#include "FileCallTrace.h"

namespace Kor::Testing {

// Calls that look at places below the workspace by a path (the links on the way followed) and
// are let be: each answers a figure (free space, a device number, what stands at a name, the text
// of a link), never a byte of a file, and nothing is opened or changed through it. What a look
// learns can lead a byte only through an open, which is judged on its own.
struct AllowedLook {
    // "lstat" (the entry itself: lstat, a stat or access with AT_SYMLINK_NOFOLLOW, readlink),
    // "stat" (what a link there leads to) or "statfs".
    std::string family;
    // The places below the workspace: "*" stands for any part of one name, "**" for any names
    // ("a/**" for a and everything below it).
    std::vector<std::string> places;
    std::string why;
};

// The family of a call that only looks, or "" for one that opens or changes something.
std::string LookFamily(const FileCall& call);

// How the call breaks the rule that every file below the workspace is opened or changed through a
// folder held open, by one name, never through a link in that name's place (a folder's own name
// is no exception; the workspace root is the one path taken by name); "" when it keeps it.
// Broken are: an open (or exec, or change of directory) of a place below the workspace by a path
// of more than one name, or by one name in a held folder without O_NOFOLLOW (a file made anew with
// O_CREAT|O_EXCL follows nothing); a change (mkdir, rename, unlink, ...) by a path of more than
// one name, or by one name in a way that follows a link there (chmod, utimes without
// AT_SYMLINK_NOFOLLOW); a look by a path of more than one name that the allowed table does not
// list. A name below /proc/self/fd/<n> is taken in descriptor n's folder.
std::string Breach(const FileCall& call, const std::string& workspace, const std::vector<AllowedLook>& allowed);

// The place of a path below the workspace, its numbers written as "<n>", so that breaches of one
// kind come together ("Projects/Project-<n>/Scans/Scan-<n>/Scan-<n>.ply").
std::string PlaceKind(const std::string& path, const std::string& workspace);

} // namespace Kor::Testing
