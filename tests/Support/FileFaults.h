#pragma once

#include <cstdint>
#include <string>

namespace Kor::Testing {

// What an armed swap (FileFaults::ArmSwap) did.
struct SwapReport {
    bool armed = false;       // a swap was armed since the report was last taken
    std::int64_t counted = 0; // the calls counted from arming
    bool reached = false;     // the call numbered swapAt came
    bool swapped = false;     // and the two entries were exchanged before it went on
    bool swappedBack = false; // and exchanged back before the call that ended their lasting
    int error = 0;            // why they were not, when the call came: ENOENT when one was gone
    std::string call;         // the name of the call at which the swap struck, as "unlinkat"
    std::string path;         // the path that it named, absolute; "source -> target" for two
};

// Failures of file-system calls, injected into the library through the definitions of those
// calls that come with this helper into every test binary that uses it. Arm counts the calls that
// commit files (renames and flushes): the call with the chosen number fails with EIO, or
// kills the process there as a crash or a power cut would. ArmCalls counts the calls of one kind
// and fails them with the error that a full disk, a read-only file system or a missing
// permission gives.
struct FileFaults {
    enum class Fault { Error, Kill };
    // Counts from zero; the call numbered failAt fails (none for a negative number).
    static void Arm(std::int64_t failAt, Fault fault = Fault::Error);
    // The calls that ArmCalls makes fail: write, writev and sendfile to regular files; rename, renameat and
    // renameat2; remove, unlink, unlinkat and rmdir; fsync, fdatasync and syncfs, the flushes to
    // the disk; mkdir and mkdirat, whose new folder a full disk refuses.
    enum class Calls { Writes, Renames, Removes, Syncs, Makes };
    // Makes calls of one kind fail with the error number, as a full disk (ENOSPC), a read-only
    // file system (EROFS) or a missing permission (EACCES) makes them fail: counting only calls
    // of that kind from zero, the call numbered from fails and, when lasting, every later one too
    // (none for a negative number). Only calls of the process that armed them count: the children
    // that the library starts to parse files hand their results over on their own terms.
    static void ArmCalls(Calls calls, int error, std::int64_t from, bool lasting);
    // As a disk without a free block: every write and every new folder (the Writes and Makes
    // calls) of this process fails with ENOSPC; renames, links and removals, which take no block
    // in a folder with room for the name, work.
    static void ArmFullDisk();
    // Kills this process, as a crash or a power cut would, at the numbered call (from zero) among
    // every call that changes the tree of files or commits data: rename, renameat, renameat2,
    // fsync, fdatasync, syncfs, remove, unlink, unlinkat, rmdir, link, linkat, mkdir and mkdirat. Calls of other
    // processes, such as the children that parse files, do not count.
    static void ArmSteps(std::int64_t killAt);
    // Counts the calls of every kind that ArmCalls makes fail, of this process, and fails none:
    // one run then tells how many calls of each kind a later run may make fail.
    static void ArmCounting();
    static void Disarm();
    // Calls counted since Arm or ArmCalls.
    static std::int64_t Count();
    // Calls of the kind counted since ArmCounting, ArmCalls or ArmFullDisk.
    static std::int64_t Count(Calls calls);
    // Makes renameat2 report that the file system has neither an atomic exchange nor a rename
    // that refuses to replace, as some do.
    static void SetExchangeUnsupported(bool unsupported);
    // Makes link and linkat fail with EPERM, as on a file system without hard links (FAT, exFAT).
    static void SetLinksUnsupported(bool unsupported);

    // Exchanges two entries of one file system once, as another process that puts a link in a
    // folder's place at just the wrong moment would: counting from zero the calls of this process
    // that resolve a path (open, openat, fopen and their 64 variants, opendir, stat, lstat,
    // fstatat, statx, statvfs, realpath, access, faccessat, mkdir, mkdirat, symlink, link, linkat,
    // rename, renameat, renameat2, remove, unlink, unlinkat and rmdir), the two are exchanged
    // just before the call numbered swapAt goes on. With a scope given (the entry to exchange),
    // only the calls that name it, a path below it or the folder that holds it, or a path
    // relative to a folder's descriptor, count: no other call resolves through that entry or
    // lists it. The exchange is the system call itself, which nothing counts; Disarm ends the
    // counting. With a lasting of one or more counted calls, the two are exchanged back just
    // before the call that many after swapAt, as a process that swaps in a tight loop would: a
    // step that looks at an entry twice may see each of the two.
    static void ArmSwap(std::int64_t swapAt, const std::string& first, const std::string& second,
                        const std::string& scope = "", std::int64_t lasting = 0);
    // What the swap armed last did, in this process or in a child forked from it (the report
    // lies in memory that they share), and clears the report.
    static SwapReport TakeSwap();

    // Makes the next rename whose target path ends with the suffix wait, on its thread, until
    // Release; other renames go on. A target named in a folder's descriptor has the folder's path
    // and its name for a path. For tests that must act while a step is known to be
    // under way.
    static void HoldRenameTo(const std::string& targetSuffix);
    // The same for the next opening (open, openat, as PathFaults interposes them) of a path that
    // ends with the suffix, held before the file is opened; a name opened in a folder's descriptor
    // has the folder's path and its name for a path, as for a rename.
    static void HoldOpeningOf(const std::string& pathSuffix);
    // True once a rename or an opening waits; false after the time-out.
    static bool WaitUntilHeld(int timeoutMilliseconds);
    static void Release();
};

// For the calls that PathFaults interposes too (mkdir, mkdirat): true, with errno set, when this call is
// one chosen to fail; the process ends here when it is chosen to be killed.
bool MakingFails();
// For the openings that PathFaults interposes: waits until Release when the path (relative to the
// folder's descriptor, or AT_FDCWD) is the one that HoldOpeningOf chose.
void HoldIfOpeningChosen(int directory, const char* path);

// For every call that resolves a path, in both helpers: counts it toward an armed swap and makes
// the swap when its number comes. The second path is that of a call that names two.
void SwapIfDue(const char* call, int directory, const char* path, int otherDirectory = 0,
               const char* otherPath = nullptr);

// Arms the faults for one scope and disarms them at its end.
class ArmedFileFaults {
public:
    explicit ArmedFileFaults(std::int64_t failAt) { FileFaults::Arm(failAt); }
    ArmedFileFaults(FileFaults::Calls calls, int error, std::int64_t from, bool lasting) {
        FileFaults::ArmCalls(calls, error, from, lasting);
    }
    ~ArmedFileFaults() { FileFaults::Disarm(); }
    ArmedFileFaults(const ArmedFileFaults&) = delete;
    ArmedFileFaults& operator=(const ArmedFileFaults&) = delete;
};

// Counts the calls of every kind for one scope (FileFaults::ArmCounting) and disarms at its end.
class CountedFileCalls {
public:
    CountedFileCalls() { FileFaults::ArmCounting(); }
    ~CountedFileCalls() { FileFaults::Disarm(); }
    CountedFileCalls(const CountedFileCalls&) = delete;
    CountedFileCalls& operator=(const CountedFileCalls&) = delete;
};

} // namespace Kor::Testing
