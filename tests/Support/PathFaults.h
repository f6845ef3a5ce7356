#pragma once

#include <cstdint>
#include <string>

namespace Kor::Testing {

// Answers of the file system for chosen folders, injected into the library through the
// definitions of the file-system calls (open, openat, fopen, opendir, stat, lstat, fstatat,
// access, faccessat, mkdir, mkdirat, symlink, statvfs and fstatvfs here; remove, unlink, unlinkat and rmdir in
// FileFaults, which asks PathRemovalRefusal) that come with this helper into every test binary
// that uses it. So a test can show what a folder the process may not read or write, or a file
// system with little room, does to the library, also when it runs as root, where permissions deny
// nothing. A path is matched once made absolute and normal, both as spelt and with its links
// resolved. Renames are left to FileFaults. Every one of these calls, and statx and
// realpath besides, also counts toward FileFaults' swap (FileFaults::ArmSwap); every opening is
// also shown to the open watches (OpenWatch).
struct PathFaults {
    // The file system of the folder and of everything below it reports this many bytes
    // available; for a path below several chosen folders, the innermost counts.
    static void SetAvailableSpace(const std::string& folder, std::uint64_t bytes);
    // As a folder without any permission for the process (mode 000): it cannot be opened or
    // listed, and nothing below it can be reached; its own status can still be read.
    static void DenyReading(const std::string& folder);
    // As a folder that the process may list but not search (mode 600): its entries' names and
    // types can be read, but no entry in it or below it can be examined, opened, made or removed.
    static void DenySearching(const std::string& folder);
    // As a folder that the process may read but not change (mode 555): no entry can be made in
    // it or removed from it.
    static void DenyWriting(const std::string& folder);
    // As an entry whose status the disk cannot read: examining the path itself (stat, lstat,
    // fstatat, access) fails with EIO, while opening and reading it, and everything below it, work.
    static void DamageStatus(const std::string& path);
    // As a folder on a read-only mount, in what statvfs reports alone: the folder and everything
    // below it report ST_RDONLY. The refusals themselves come from FileFaults::ArmCalls.
    static void ReportReadOnly(const std::string& folder);
    // Records every opening (open, openat, fopen and their 64 variants, whether it succeeds or not;
    // not O_PATH, which opens nothing) of a named pipe, a socket or a device below the folder, as
    // the call would reach it: what a reader must name before it opens anything, for opening a
    // device may act on it and a named pipe waits for a writer.
    static void RecordSpecialOpenings(const std::string& folder);
    // The paths of the openings recorded since the start or the last call, one a line.
    static std::string TakeSpecialOpenings();
    // Records every look at the room of the file system that holds the folder or a path below it:
    // "statvfs <path>" for a look by a path, which a link swapped in on the way may steer to
    // another file system, "fstatvfs <path>" for one through a folder held open, named by where
    // that folder stands.
    static void RecordSpaceLooks(const std::string& folder);
    // The looks recorded since the start or the last call, one a line.
    static std::string TakeSpaceLooks();
    // Drops every rule.
    static void Clear();
};

// For the removal calls that FileFaults interposes: the error number with which the chosen
// folders refuse removing the path, or 0.
int PathRemovalRefusal(int directory, const char* path);

// Drops every rule at the end of a scope.
class PathFaultsScope {
public:
    PathFaultsScope() = default;
    ~PathFaultsScope() { PathFaults::Clear(); }
    PathFaultsScope(const PathFaultsScope&) = delete;
    PathFaultsScope& operator=(const PathFaultsScope&) = delete;
};

} // namespace Kor::Testing
