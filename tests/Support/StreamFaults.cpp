/*
 * Makes chosen fwrite and fclose calls fail by defining both functions in the test binary. Each
 * definition asks Failure whether the armed fault applies, and otherwise hands over to the next
 * definition that the dynamic linker finds. The armed fault is state of the whole process: arming
 * replaces an earlier fault and counts the room afresh, and destroying the guard ends it.
 */
#include "Support/StreamFaults.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>
#include <unistd.h>

namespace Kor::Testing {

namespace {

std::atomic<bool> armed{false};
std::mutex mutex;
StreamFault chosen;
std::uint64_t written = 0;

// The path of the file the stream writes, from the descriptor's link in /proc.
std::string PathOf(FILE* stream) {
    const int descriptor = stream == nullptr ? -1 : fileno(stream);
    if (descriptor < 0) {
        return {};
    }
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t length = readlink(link.c_str(), path, sizeof path);
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The error this call fails with, or 0. Keeps the lock while it counts, so that writes from
// several threads use up the room once.
int Failure(FILE* stream, StreamFault::Call call, std::uint64_t bytes) {
    if (!armed) {
        return 0;
    }
    // Looking up the path may change errno, which the caller must not notice when the call goes on
    // as normal.
    const int saved = errno;
    const std::string path = PathOf(stream);
    errno = saved;
    std::lock_guard<std::mutex> lock(mutex);
    // The fault may have been disarmed or replaced while the path was read, so everything is
    // checked again under the lock.
    if (!armed || chosen.call != call || path.find(chosen.pathPart) == std::string::npos) {
        return 0;
    }
    // With room for 100 bytes, writes of 60 and 40 pass and a further write of 1 byte fails.
    if (call == StreamFault::Call::Write && written + bytes <= chosen.room) {
        written += bytes;
        return 0;
    }
    return chosen.error;
}

template <typename Function>
Function Next(const char* name) {
    // RTLD_NEXT skips the definition in this binary; calling fwrite or fclose by name from here
    // would recurse.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

ArmedStreamFault::ArmedStreamFault(const StreamFault& fault) {
    std::lock_guard<std::mutex> lock(mutex);
    chosen = fault;
    written = 0;
    armed = true;
}

ArmedStreamFault::~ArmedStreamFault() {
    armed = false;
}

} // namespace Kor::Testing

using Kor::Testing::Failure;
using Kor::Testing::Next;
using Kor::Testing::StreamFault;

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static const auto next = Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (const int error = Failure(stream, StreamFault::Call::Write, static_cast<std::uint64_t>(size) * count)) {
        errno = error;
        return 0;
    }
    return next(data, size, count, stream);
}

extern "C" int fclose(FILE* stream) {
    static const auto next = Next<int (*)(FILE*)>("fclose");
    // The path comes from the stream's descriptor, so it must be looked up before the stream is
    // closed.
    const int error = Failure(stream, StreamFault::Call::Close, 0);
    const int result = next(stream);
    if (error != 0) {
        errno = error;
        return EOF;
    }
    return result;
}
