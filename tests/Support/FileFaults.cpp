#include "Support/FileFaults.h"

#include "Support/PathFaults.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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
std::atomic<std::int64_t> failing{-1};
std::atomic<bool> lasting{false};
std::atomic<int> failure{EIO};
std::atomic<bool> killing{false};
std::atomic<bool> exchangeUnsupported{false};
std::atomic<bool> linksUnsupported{false};
// The process whose calls count; 0 for every process.
std::atomic<pid_t> armedProcess{0};

std::atomic<std::int64_t>& CountedOf(unsigned kind) {
    return countedOfKind[__builtin_ctz(kind)];
}

// True, with errno set, when this call of the kind is one chosen to fail.
bool Fails(Kind kind) {
    if (!armed || (counting & kind) == 0 || (armedProcess != 0 && getpid() != armedProcess)) {
        return false;
    }
    ++CountedOf(kind);
    const std::int64_t number = counted++;
    if (failing < 0 || (lasting ? number < failing : number != failing)) {
        return false;
    }
    if (killing) {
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
    static Hold hold;
    return hold;
}

bool EndsWith(const char* text, const std::string& suffix) {
    const std::size_t length = std::strlen(text);
    return length >= suffix.size() && suffix.compare(0, suffix.size(), text + length - suffix.size()) == 0;
}

// Waits until Release when the target of the rename, or the path that is opened, is the chosen one.
void HoldIfChosen(const char* target, bool opening = false) {
    auto& hold = TheHold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (hold.suffix.empty() || hold.held || hold.opening != opening || !EndsWith(target, hold.suffix)) {
        return;
    }
    hold.held = true;
    hold.changed.notify_all();
    hold.changed.wait(lock, [&] { return hold.suffix.empty(); });
    hold.held = false;
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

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
    armedProcess = 0;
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
    ArmCalls(Calls::Writes, EIO, -1, false);
    counting = writes | makes | renames | removes | syncs;
}

void FileFaults::ArmFullDisk() {
    ArmCalls(Calls::Writes, ENOSPC, 0, true);
    counting = writes | makes;
}

void FileFaults::ArmSteps(std::int64_t killAt) {
    counting = renames | syncs | removes | links | makes;
    ResetCounts();
    failing = killAt;
    lasting = false;
    failure = EIO;
    killing = true;
    armedProcess = getpid();
    armed = true;
}

void FileFaults::Disarm() { armed = false; }

std::int64_t FileFaults::Count() { return counted; }

std::int64_t FileFaults::Count(Calls calls) {
    return CountedOf(KindOf(calls));
}

void FileFaults::SetExchangeUnsupported(bool unsupported) { exchangeUnsupported = unsupported; }

void FileFaults::SetLinksUnsupported(bool unsupported) { linksUnsupported = unsupported; }

void FileFaults::HoldRenameTo(const std::string& targetSuffix) {
    auto& hold = TheHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.suffix = targetSuffix;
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
    return hold.changed.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return hold.held; });
}

void FileFaults::Release() {
    auto& hold = TheHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.suffix.clear();
    holding = false;
    hold.changed.notify_all();
}

bool MakingFails() {
    return Fails(makes);
}

void HoldIfOpeningChosen(const char* path) {
    if (holding && path != nullptr) {
        HoldIfChosen(path, true);
    }
}

} // namespace Kor::Testing

using Kor::Testing::Fails;
using Kor::Testing::HoldIfChosen;
using Kor::Testing::Next;
using Kor::Testing::WriteFails;

extern "C" int rename(const char* source, const char* target) {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    HoldIfChosen(target);
    if (Fails(Kor::Testing::renames)) {
        return -1;
    }
    return next(source, target);
}

extern "C" int renameat(int sourceDirectory, const char* source, int targetDirectory, const char* target) {
    static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
    HoldIfChosen(target);
    if (Fails(Kor::Testing::renames)) {
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target);
}

extern "C" int renameat2(int sourceDirectory, const char* source, int targetDirectory, const char* target,
                         unsigned int flags) {
    static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0 && Kor::Testing::exchangeUnsupported) {
        errno = EINVAL;
        return -1;
    }
    HoldIfChosen(target);
    if (Fails(Kor::Testing::renames)) {
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target, flags);
}

extern "C" int link(const char* source, const char* target) {
    static const auto next = Next<int (*)(const char*, const char*)>("link");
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
    if (Kor::Testing::linksUnsupported) {
        errno = EPERM;
        return -1;
    }
    if (Fails(Kor::Testing::links)) {
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target, flags);
}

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

namespace {

// A removal fails when removals are armed or the path is refused; errno then says why.
bool RemovalFails(int directory, const char* path) {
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
    if (RemovalFails(AT_FDCWD, path)) {
        return -1;
    }
    return next(path);
}

extern "C" int unlink(const char* path) {
    static const auto next = Next<int (*)(const char*)>("unlink");
    if (RemovalFails(AT_FDCWD, path)) {
        return -1;
    }
    return next(path);
}

extern "C" int unlinkat(int directory, const char* path, int flags) {
    static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
    if (RemovalFails(directory, path)) {
        return -1;
    }
    return next(directory, path, flags);
}

extern "C" int rmdir(const char* path) {
    static const auto next = Next<int (*)(const char*)>("rmdir");
    if (RemovalFails(AT_FDCWD, path)) {
        return -1;
    }
    return next(path);
}
