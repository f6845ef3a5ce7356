/*
 * Defines rename, link, write, fsync, unlink and related C calls, so that calls bound to these
 * definitions come here before they reach the C library. Depending on the call, a wrapper
 * exchanges two entries, waits for the test, or fails with errno set; otherwise it hands its
 * arguments to the next definition of the same name. The three controls are independent: counted
 * faults use atomics, holds use a mutex and a condition variable, and swaps use memory shared with
 * forked children. All of them are global to the process, so a test arms them before the calls and
 * clears them afterwards.
 */
#include "Support/FileFaults.h"

#include "Support/PathFaults.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Kor::Testing {

namespace {

// The kinds of call counted, as bits.
enum Kind : unsigned { renames = 1, syncs = 2, writes = 4, removes = 8, links = 16, makes = 32 };

std::atomic<bool> armed{false};
std::atomic<unsigned> counting{0};
std::atomic<std::int64_t> counted{0};
// Counted calls by kind, at the number of the kind's bit.
std::atomic<std::int64_t> countedOfKind[6];
// The number of the call that fails, counted from zero. A negative value fails none but still
// counts.
std::atomic<std::int64_t> failing{-1};
std::atomic<bool> lasting{false};
std::atomic<int> failure{EIO};
std::atomic<bool> killing{false};
std::atomic<bool> exchangeUnsupported{false};
std::atomic<bool> linksUnsupported{false};
// The process whose calls count; 0 for every process.
std::atomic<pid_t> armedProcess{0};

// The kind must be a single bit: removes is 8, which has three trailing zero bits, so its count is
// at index 3. Zero is not allowed, as __builtin_ctz has no defined result for it.
std::atomic<std::int64_t>& CountedOf(unsigned kind) {
    return countedOfKind[__builtin_ctz(kind)];
}

// True, with errno set, when this call of the kind is one chosen to fail.
bool Fails(Kind kind) {
    // Calls of a kind that is not being counted, or of another process than the armed one, take no
    // number and so do not shift the numbers of the rest.
    if (!armed || (counting & kind) == 0 || (armedProcess != 0 && getpid() != armedProcess)) {
        return false;
    }
    ++CountedOf(kind);
    // The increment is atomic and yields the old value, so calls on several threads get different
    // numbers. With failing at 2, calls 0 and 1 pass and call 2 fails; call 3 passes again unless
    // the fault is lasting.
    const std::int64_t number = counted++;
    if (failing < 0 || (lasting ? number < failing : number != failing)) {
        return false;
    }
    if (killing) {
        // The signal comes before the real call is made, so the step with this number is not
        // carried out, and no destructor or exit handler runs.
        std::raise(SIGKILL);
    }
    errno = failure;
    return true;
}

// Writes fail only where a disk would refuse them: to files, never to sockets, pipes or terminals.
bool WriteFails(int descriptor) {
    if (!armed || (counting & writes) == 0) {
        return false;
    }
    struct stat status {};
    // fstat may change errno, which a write that goes on must not show to its caller. The value is
    // put back before Fails, so that an injected error stays in place.
    const int saved = errno;
    const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    errno = saved;
    return regular && Fails(writes);
}

// The rename that HoldRenameTo chose, or the opening that HoldOpeningOf chose, and the hand-over
// between it and the test.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string suffix;  // empty: no call is chosen
    bool opening = false;
    bool held = false;
};

// Whether a call is chosen at all, read by every opening without taking the lock.
std::atomic<bool> holding{false};

Hold& TheHold() {
    // Built at first use, so a call that is intercepted while other static objects are still being
    // initialised finds a working mutex.
    static Hold hold;
    return hold;
}

bool EndsWith(const char* text, const std::string& suffix) {
    const std::size_t length = std::strlen(text);
    return length >= suffix.size() && suffix.compare(0, suffix.size(), text + length - suffix.size()) == 0;
}

// The path of a name relative to a folder's descriptor, as the folder's path from the system and
// the name; the name as it is when it is absolute or relative to the working folder.
std::string PathAt(int directory, const char* name) {
    if (directory == AT_FDCWD || name[0] == '/') {
        return name;
    }
    char folder[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(directory);
    // readlink writes no terminating zero, so the string is built from the length it returns. When
    // it fails, the bare name has to do for the comparison.
    const ssize_t length = readlink(link.c_str(), folder, sizeof folder);
    return length > 0 ? std::string(folder, static_cast<std::size_t>(length)) + "/" + name : std::string(name);
}

// Waits until Release when the target of the rename, or the path that is opened, is the chosen one;
// a target named in a folder's descriptor is matched by the folder's path and its name.
void HoldIfChosen(const char* target, bool opening = false, int directory = AT_FDCWD) {
    auto& hold = TheHold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    // Only one call is held at a time: while it waits, another call that matches goes on at once.
    // A rename never answers to a hold meant for openings, nor the reverse.
    if (hold.suffix.empty() || hold.held || hold.opening != opening ||
        !EndsWith(PathAt(directory, target).c_str(), hold.suffix)) {
        return;
    }
    hold.held = true;
    hold.changed.notify_all();
    // Waiting gives up the mutex, so that WaitUntilHeld and Release can take it. Only an empty
    // suffix ends the wait.
    hold.changed.wait(lock, [&] { return hold.suffix.empty(); });
    hold.held = false;
}

// The swap's arming and report. It lies in memory shared with every process forked after this
// helper's start, so that the test that forked the run reads what the swap did in it; the calls
// are counted in the process that armed it alone (swapProcess), not in children that the library
// starts.
struct SwapState {
    // Belongs to the report alone: it says that a swap was armed since the last TakeSwap. Whether
    // calls are counted depends on swapProcess.
    std::atomic<bool> armed;
    std::atomic<std::int64_t> counted;
    std::atomic<bool> reached;
    std::atomic<bool> swapped;
    std::atomic<bool> swappedBack;
    std::int64_t at;
    // The call before which the two are exchanged back; -1 for none.
    std::int64_t backAt;
    int error;
    // Text is kept in fixed arrays because a std::string would point into the heap of one process,
    // which the other cannot follow after the fork.
    char call[16];
    char path[2 * PATH_MAX + 8];
    char first[PATH_MAX];
    char second[PATH_MAX];
    // The entry whose paths count, and the folder that holds it, each as given and with its links
    // resolved; empty for every path.
    char scope[PATH_MAX];
    char resolvedScope[PATH_MAX];
    char scopeFolder[PATH_MAX];
    char resolvedScopeFolder[PATH_MAX];
};

SwapState& MapSwapState() {
    // An anonymous shared mapping stays the same memory on both sides of a fork, whereas ordinary
    // variables become separate copies.
    void* memory = mmap(nullptr, sizeof(SwapState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("Cannot map the memory of the file faults' swap");
        std::abort();
    }
    return *new (memory) SwapState{};
}

SwapState& theSwap = MapSwapState();
// Zero means that no swap is counting. It has this value before any dynamic initialisation, so
// calls made during start-up leave SwapIfDue before they touch theSwap.
std::atomic<pid_t> swapProcess{0};

void CopyString(char* to, std::size_t size, const std::string& from) {
    std::snprintf(to, size, "%s", from.c_str());
}

bool Within(const char* path, const char* folder) {
    const std::size_t length = std::strlen(folder);
    // The character after the prefix must end the path or be a slash: "/a/b" lies within "/a", but
    // "/ab" does not. An empty folder contains nothing.
    return length > 0 && std::strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// The path that a call names, made absolute from its directory, into the buffer; empty when that
// cannot be read or does not fit.
void AbsolutePath(int directory, const char* path, char* buffer, std::size_t size) {
    buffer[0] = '\0';
    if (path[0] == '/') {
        std::snprintf(buffer, size, "%s", path);
        return;
    }
    char base[PATH_MAX];
    if (directory == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr) {
            return;
        }
    } else {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
        // One byte is kept back for the terminating zero, which readlink does not write.
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length < 0) {
            return;
        }
        base[length] = '\0';
    }
    // snprintf returns the length that the whole text needs. A joined path that was cut short is
    // emptied, so that it cannot match a scope by its beginning.
    if (static_cast<std::size_t>(std::snprintf(buffer, size, "%s/%s", base, path)) >= size) {
        buffer[0] = '\0';
    }
}

// A path relative to a folder's descriptor counts wherever that folder lies: once the folder is
// exchanged, the descriptor leads to where it went.
bool SwapCounts(int directory, const char* path) {
    if (theSwap.scope[0] == '\0' || (path[0] != '/' && directory != AT_FDCWD)) {
        return true;
    }
    char absolute[PATH_MAX];
    AbsolutePath(directory, path, absolute, sizeof absolute);
    // The folder that holds the scope must match exactly. With the scope "/t/scan", the paths
    // "/t/scan/a" and "/t" count, while "/t/other" does not.
    return Within(absolute, theSwap.scope) || Within(absolute, theSwap.resolvedScope) ||
           std::strcmp(absolute, theSwap.scopeFolder) == 0 || std::strcmp(absolute, theSwap.resolvedScopeFolder) == 0;
}

template <typename Function>
Function Next(const char* name) {
    // RTLD_NEXT looks in the objects loaded after this one, so a wrapper reaches the definition
    // behind it and does not call itself.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Hard links have a bit of their own but no value in Calls, so they are counted under ArmSteps
// alone.
Kind KindOf(FileFaults::Calls calls) {
    switch (calls) {
    case FileFaults::Calls::Writes:
        return writes;
    case FileFaults::Calls::Renames:
        return renames;
    case FileFaults::Calls::Removes:
        return removes;
    case FileFaults::Calls::Syncs:
        return syncs;
    case FileFaults::Calls::Makes:
        break;
    }
    return makes;
}

void ResetCounts() {
    counted = 0;
    for (auto& count : countedOfKind) {
        count = 0;
    }
}

} // namespace

void FileFaults::Arm(std::int64_t failAt, Fault fault) {
    counting = renames | syncs;
    ResetCounts();
    failing = failAt;
    lasting = false;
    failure = EIO;
    killing = fault == Fault::Kill;
    // Zero lets forked children count as well. Each child goes on from its own copy of the
    // counters, as these do not lie in shared memory.
    armedProcess = 0;
    // Set after the settings, so that a call on another thread does not see a newly armed fault
    // with old values.
    armed = true;
}

void FileFaults::ArmCalls(Calls calls, int error, std::int64_t from, bool lastingFault) {
    counting = KindOf(calls);
    ResetCounts();
    failing = from;
    lasting = lastingFault;
    failure = error;
    killing = false;
    armedProcess = getpid();
    armed = true;
}

void FileFaults::ArmCounting() {
    // The -1 makes no call fail, so the error number given here is never used. The kinds are
    // widened afterwards because ArmCalls sets them to writes alone.
    ArmCalls(Calls::Writes, EIO, -1, false);
    counting = writes | makes | renames | removes | syncs;
}

void FileFaults::ArmFullDisk() {
    // Starting at 0 and lasting, the fault takes every counted call. The next line adds new
    // folders to the writes.
    ArmCalls(Calls::Writes, ENOSPC, 0, true);
    counting = writes | makes;
}

void FileFaults::ArmSteps(std::int64_t killAt) {
    // Writes are left out, so the numbers run over changes of the tree and flushes only, however
    // many pieces a file is written in.
    counting = renames | syncs | removes | links | makes;
    ResetCounts();
    failing = killAt;
    lasting = false;
    failure = EIO;
    killing = true;
    armedProcess = getpid();
    armed = true;
}

// Stops the counted faults and the counting toward a swap. The counts and the swap's report stay
// readable, and a hold or an unsupported exchange or link stays in force until its own function
// ends it.
void FileFaults::Disarm() {
    armed = false;
    swapProcess = 0;
}

std::int64_t FileFaults::Count() { return counted; }

std::int64_t FileFaults::Count(Calls calls) {
    return CountedOf(KindOf(calls));
}

void FileFaults::SetExchangeUnsupported(bool unsupported) { exchangeUnsupported = unsupported; }

void FileFaults::SetLinksUnsupported(bool unsupported) { linksUnsupported = unsupported; }

void FileFaults::ArmSwap(std::int64_t swapAt, const std::string& first, const std::string& second,
                         const std::string& scope, std::int64_t lasting) {
    // Counting stops while the fields are rewritten and starts again with the last line. The
    // realpath call below therefore takes no number.
    swapProcess = 0;
    theSwap.counted = 0;
    theSwap.reached = false;
    theSwap.swapped = false;
    theSwap.swappedBack = false;
    theSwap.at = swapAt;
    // With swapAt 3 and lasting 2, backAt is 5: calls 3 and 4 meet the exchanged entries, and the
    // exchange is undone before call 5. The value -1 matches no call, as numbers start at 0.
    theSwap.backAt = lasting > 0 && swapAt >= 0 ? swapAt + lasting : -1;
    theSwap.error = 0;
    theSwap.call[0] = '\0';
    theSwap.path[0] = '\0';
    CopyString(theSwap.first, sizeof theSwap.first, first);
    CopyString(theSwap.second, sizeof theSwap.second, second);
    const auto folderOf = [](const std::string& path) { return path.substr(0, path.find_last_of('/')); };
    char resolved[PATH_MAX];
    // Links are resolved now, while the scope still leads to its first place. A scope that cannot
    // be resolved is used as given.
    const std::string resolvedScope =
        !scope.empty() && ::realpath(scope.c_str(), resolved) != nullptr ? std::string(resolved) : scope;
    CopyString(theSwap.scope, sizeof theSwap.scope, scope);
    CopyString(theSwap.resolvedScope, sizeof theSwap.resolvedScope, resolvedScope);
    CopyString(theSwap.scopeFolder, sizeof theSwap.scopeFolder, folderOf(scope));
    CopyString(theSwap.resolvedScopeFolder, sizeof theSwap.resolvedScopeFolder, folderOf(resolvedScope));
    theSwap.armed = true;
    swapProcess = getpid();
}

SwapReport FileFaults::TakeSwap() {
    SwapReport report;
    report.armed = theSwap.armed;
    report.counted = theSwap.counted;
    report.reached = theSwap.reached;
    report.swapped = theSwap.swapped;
    report.swappedBack = theSwap.swappedBack;
    report.error = theSwap.error;
    report.call = theSwap.call;
    report.path = theSwap.path;
    // Only this flag is cleared; the other fields keep their values until the next ArmSwap.
    theSwap.armed = false;
    return report;
}

void FileFaults::HoldRenameTo(const std::string& targetSuffix) {
    auto& hold = TheHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.suffix = targetSuffix;
    // The flag holding is left alone, as only openings read it. Renames take the lock every time.
    hold.opening = false;
}

void FileFaults::HoldOpeningOf(const std::string& pathSuffix) {
    auto& hold = TheHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.suffix = pathSuffix;
    hold.opening = true;
    holding = true;
}

bool FileFaults::WaitUntilHeld(int timeoutMilliseconds) {
    auto& hold = TheHold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    // The predicate is tested before the wait, so a call that was already held when the test asks
    // is not missed.
    return hold.changed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return hold.held; });
}

void FileFaults::Release() {
    auto& hold = TheHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    // The empty suffix both wakes the held call and leaves nothing chosen for later calls. The
    // woken thread clears held itself.
    hold.suffix.clear();
    holding = false;
    hold.changed.notify_all();
}

bool MakingFails() {
    return Fails(makes);
}

void HoldIfOpeningChosen(int directory, const char* path) {
    // Openings are frequent, so the atomic flag lets them pass without the lock when none is
    // chosen.
    if (holding && path != nullptr) {
        HoldIfChosen(path, true, directory);
    }
}

void SwapIfDue(const char* call, int directory, const char* path, int otherDirectory, const char* otherPath) {
    // A forked child inherits the value of swapProcess but has another process id, so its calls
    // are not counted.
    if (swapProcess == 0 || path == nullptr || path[0] == '\0' || getpid() != swapProcess) {
        return;
    }
    const bool other = otherPath != nullptr && otherPath[0] != '\0';
    // Resolving the paths and making the exchange can change errno, so it is restored on both ways
    // out, and the wrapped call's caller sees no trace of them.
    const int saved = errno;
    // A call that names two paths counts once, even when both lie in the scope.
    if (!SwapCounts(directory, path) && !(other && SwapCounts(otherDirectory, otherPath))) {
        errno = saved;
        return;
    }
    const std::int64_t number = theSwap.counted++;
    // The exchange is undone only if it was made. As backAt is greater than at, one call never
    // does both.
    if (number == theSwap.backAt && theSwap.swapped) {
        // The direct system call goes past the renameat2 wrapper, which would count it and enter
        // this function again.
        theSwap.swappedBack =
            syscall(SYS_renameat2, AT_FDCWD, theSwap.first, AT_FDCWD, theSwap.second, RENAME_EXCHANGE) == 0;
    }
    if (number == theSwap.at) {
        CopyString(theSwap.call, sizeof theSwap.call, call);
        AbsolutePath(directory, path, theSwap.path, PATH_MAX);
        if (other) {
            const std::size_t length = std::strlen(theSwap.path);
            std::snprintf(theSwap.path + length, sizeof theSwap.path - length, " -> ");
            // The first path has at most PATH_MAX - 1 characters and the arrow 4, so a second one
            // of PATH_MAX bytes ends within the 2 * PATH_MAX + 8 of the buffer.
            AbsolutePath(otherDirectory, otherPath, theSwap.path + length + 4, PATH_MAX);
        }
        const bool swapped =
            syscall(SYS_renameat2, AT_FDCWD, theSwap.first, AT_FDCWD, theSwap.second, RENAME_EXCHANGE) == 0;
        theSwap.error = swapped ? 0 : errno;
        theSwap.swapped = swapped;
        theSwap.reached = true;
    }
    errno = saved;
}

} // namespace Kor::Testing

using Kor::Testing::Fails;
using Kor::Testing::HoldIfChosen;
using Kor::Testing::Next;
using Kor::Testing::SwapIfDue;
using Kor::Testing::WriteFails;

extern "C" int rename(const char* source, const char* target) {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    // The swap is counted first, so a call takes its number there even when it is then made to
    // fail. The fault is checked after the hold, so one armed while the rename waits still applies
    // to it.
    SwapIfDue("rename", AT_FDCWD, source, AT_FDCWD, target);
    HoldIfChosen(target);
    if (Fails(Kor::Testing::renames)) {
        return -1;
    }
    return next(source, target);
}

extern "C" int renameat(int sourceDirectory, const char* source, int targetDirectory, const char* target) {
    static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
    SwapIfDue("renameat", sourceDirectory, source, targetDirectory, target);
    HoldIfChosen(target, false, targetDirectory);
    if (Fails(Kor::Testing::renames)) {
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target);
}

extern "C" int renameat2(int sourceDirectory, const char* source, int targetDirectory, const char* target,
                         unsigned int flags) {
    static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    SwapIfDue("renameat2", sourceDirectory, source, targetDirectory, target);
    // The refusal comes before the hold and the fault count, so a refused call neither waits nor
    // takes a fault number. A plain rename, with neither flag, goes on as usual.
    if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0 && Kor::Testing::exchangeUnsupported) {
        errno = EINVAL;
        return -1;
    }
    HoldIfChosen(target, false, targetDirectory);
    if (Fails(Kor::Testing::renames)) {
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target, flags);
}

extern "C" int link(const char* source, const char* target) {
    static const auto next = Next<int (*)(const char*, const char*)>("link");
    SwapIfDue("link", AT_FDCWD, source, AT_FDCWD, target);
    // A refused link takes no number among the faults, though it was counted toward the swap.
    if (Kor::Testing::linksUnsupported) {
        errno = EPERM;
        return -1;
    }
    if (Fails(Kor::Testing::links)) {
        return -1;
    }
    return next(source, target);
}

extern "C" int linkat(int sourceDirectory, const char* source, int targetDirectory, const char* target, int flags) {
    static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    SwapIfDue("linkat", sourceDirectory, source, targetDirectory, target);
    if (Kor::Testing::linksUnsupported) {
        errno = EPERM;
        return -1;
    }
    if (Fails(Kor::Testing::links)) {
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target, flags);
}

// Flushes name no path, so they have no part in swaps or holds. Unlike writes, they are counted
// for every descriptor, whatever it refers to.
extern "C" int fsync(int descriptor) {
    static const auto next = Next<int (*)(int)>("fsync");
    if (Fails(Kor::Testing::syncs)) {
        return -1;
    }
    return next(descriptor);
}

extern "C" int fdatasync(int descriptor) {
    static const auto next = Next<int (*)(int)>("fdatasync");
    if (Fails(Kor::Testing::syncs)) {
        return -1;
    }
    return next(descriptor);
}

extern "C" int syncfs(int descriptor) {
    static const auto next = Next<int (*)(int)>("syncfs");
    if (Fails(Kor::Testing::syncs)) {
        return -1;
    }
    return next(descriptor);
}

extern "C" ssize_t write(int descriptor, const void* data, size_t size) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    // The failure comes before any byte is handed on, so a chosen write leaves the file as it was.
    if (WriteFails(descriptor)) {
        return -1;
    }
    return next(descriptor, data, size);
}

extern "C" ssize_t writev(int descriptor, const struct iovec* vectors, int count) {
    static const auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (WriteFails(descriptor)) {
        return -1;
    }
    return next(descriptor, vectors, count);
}

extern "C" ssize_t sendfile(int target, int source, off_t* offset, size_t size) {
    static const auto next = Next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
    // Only the descriptor that receives the data decides whether this counts as a write to a file.
    if (WriteFails(target)) {
        return -1;
    }
    return next(target, source, offset, size);
}

namespace {

// A removal fails when removals are armed or the path is refused; errno then says why.
bool RemovalFails(int directory, const char* path) {
    // The counted fault is asked first, so a removal that is refused for its path still takes its
    // number.
    if (Fails(Kor::Testing::removes)) {
        return true;
    }
    if (const int error = Kor::Testing::PathRemovalRefusal(directory, path)) {
        errno = error;
        return true;
    }
    return false;
}

} // namespace

extern "C" int remove(const char* path) {
    static const auto next = Next<int (*)(const char*)>("remove");
    SwapIfDue("remove", AT_FDCWD, path);
    if (RemovalFails(AT_FDCWD, path)) {
        return -1;
    }
    return next(path);
}

extern "C" int unlink(const char* path) {
    static const auto next = Next<int (*)(const char*)>("unlink");
    SwapIfDue("unlink", AT_FDCWD, path);
    if (RemovalFails(AT_FDCWD, path)) {
        return -1;
    }
    return next(path);
}

extern "C" int unlinkat(int directory, const char* path, int flags) {
    static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
    SwapIfDue("unlinkat", directory, path);
    // The descriptor goes along with the path, as a relative name means nothing to the refusal
    // check without its folder.
    if (RemovalFails(directory, path)) {
        return -1;
    }
    return next(directory, path, flags);
}

extern "C" int rmdir(const char* path) {
    static const auto next = Next<int (*)(const char*)>("rmdir");
    SwapIfDue("rmdir", AT_FDCWD, path);
    // Folders share the count with files: after two unlink calls, an rmdir is removal number 2.
    if (RemovalFails(AT_FDCWD, path)) {
        return -1;
    }
    return next(path);
}
