#include "Support/FileFaults.h"

#include <atomic>
#include <cerrno>
#include <csignal>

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

} // namespace Kor::Testing

using Kor::Testing::Fails;
using Kor::Testing::Next;

extern "C" int rename(const char* source, const char* target) {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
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
