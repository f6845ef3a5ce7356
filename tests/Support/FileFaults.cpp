#include "Support/FileFaults.h"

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
#include <unistd.h>

namespace Kor::Testing {

namespace {

std::atomic<bool> armed{false};
std::atomic<std::int64_t> counted{0};
std::atomic<std::int64_t> failing{-1};
std::atomic<bool> killing{false};
std::atomic<bool> exchangeUnsupported{false};

// True when this call is the one chosen to fail.
bool Fails() {
    if (!armed) {
        return false;
    }
    if (counted++ != failing) {
        return false;
    }
    if (killing) {
        std::raise(SIGKILL);
    }
    return true;
}

// The rename that HoldRenameTo chose, and the hand-over between it and the test.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string suffix;  // empty: no rename is chosen
    bool held = false;
};

Hold& TheHold() {
    static Hold hold;
    return hold;
}

bool EndsWith(const char* text, const std::string& suffix) {
    const std::size_t length = std::strlen(text);
    return length >= suffix.size() && suffix.compare(0, suffix.size(), text + length - suffix.size()) == 0;
}

// Waits until Release when the target is the chosen one.
void HoldIfChosen(const char* target) {
    auto& hold = TheHold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (hold.suffix.empty() || hold.held || !EndsWith(target, hold.suffix)) {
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

} // namespace

void FileFaults::Arm(std::int64_t failAt, Fault fault) {
    counted = 0;
    failing = failAt;
    killing = fault == Fault::Kill;
    armed = true;
}

void FileFaults::Disarm() { armed = false; }

std::int64_t FileFaults::Count() { return counted; }

void FileFaults::SetExchangeUnsupported(bool unsupported) { exchangeUnsupported = unsupported; }

void FileFaults::HoldRenameTo(const std::string& targetSuffix) {
    auto& hold = TheHold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.suffix = targetSuffix;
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
    hold.changed.notify_all();
}

} // namespace Kor::Testing

using Kor::Testing::Fails;
using Kor::Testing::HoldIfChosen;
using Kor::Testing::Next;

extern "C" int rename(const char* source, const char* target) {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    HoldIfChosen(target);
    if (Fails()) {
        errno = EIO;
        return -1;
    }
    return next(source, target);
}

extern "C" int renameat2(int sourceDirectory, const char* source, int targetDirectory, const char* target,
                         unsigned int flags) {
    static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0 && Kor::Testing::exchangeUnsupported) {
        errno = EINVAL;
        return -1;
    }
    HoldIfChosen(target);
    if (Fails()) {
        errno = EIO;
        return -1;
    }
    return next(sourceDirectory, source, targetDirectory, target, flags);
}

extern "C" int fsync(int descriptor) {
    static const auto next = Next<int (*)(int)>("fsync");
    if (Fails()) {
        errno = EIO;
        return -1;
    }
    return next(descriptor);
}
