#include "Kor/Geometry/Asset/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Termination.h"
#include "Kor/Core/UniqueDescriptor.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOR_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOR_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif

namespace Kor::Geometry::Asset {
namespace {

constexpr int failedExit = 70;
constexpr std::size_t maximumMessage = 4096;

// The parsers read well over ten mebibytes a second on one core; allowing one a second leaves
// room for a loaded machine and for sanitizer builds. The base covers starting the child and
// trying the file as each format, and the cap keeps the bound that held before for huge files.
constexpr std::chrono::seconds baseTime{10};
constexpr std::uint64_t bytesPerSecond = 1 << 20;
constexpr std::chrono::seconds longestTime{600};
// The longest that a wait for the child goes without looking at the termination signal.
constexpr std::chrono::microseconds longestPause{20000};

// Pages of address space the process holds now, from /proc (no allocation). Unused where a
// sanitizer reserves the address space and the child gets no limit on it.
[[maybe_unused]] std::uint64_t AddressSpaceBytes() {
    const UniqueDescriptor descriptor(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (!descriptor.IsOpen()) {
        return 0;
    }
    char text[64] = {};
    const ssize_t count = read(descriptor.Get(), text, sizeof text - 1);
    if (count <= 0) {
        return 0;
    }
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void WriteAll(int descriptor, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = write(descriptor, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        done += static_cast<std::size_t>(count);
    }
}

[[noreturn]] void RunChild(const std::function<void()>& work, const ChildLimits& limits, int messageDescriptor,
                           pid_t parent) {
    // A child whose parent is gone, killed or crashed, has no one to report to.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(failedExit);
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const rlim_t seconds = static_cast<rlim_t>(limits.time.count()) + 1;
    const rlimit cpu{seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef KOR_SANITIZER_RESERVES_ADDRESS_SPACE
    if (limits.memoryBytes > 0) {
        const rlim_t bytes = static_cast<rlim_t>(AddressSpaceBytes() + limits.memoryBytes);
        const rlimit memory{bytes, bytes};
        setrlimit(RLIMIT_AS, &memory);
    }
#endif
    std::string message;
    try {
        work();
        _exit(0);
    } catch (const Kor::Exception& error) {
        message = error.Message();
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "Unknown error.";
    }
    WriteAll(messageDescriptor, message.substr(0, maximumMessage));
    _exit(failedExit);
}

std::string ReadAll(int descriptor) {
    std::string text;
    char buffer[1024];
    while (text.size() <= maximumMessage) {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

enum class Ending { Own, TimedOut, Terminated };

[[noreturn]] void ThrowTerminated(const std::string& what) {
    KOR_THROW(what + " was stopped because the program is ending.");
}

// Waits until the child has ended or the longest pause is over; false when the system cannot
// tell when the child ends. A child that parses a small file ends within milliseconds, and
// polling for its end would add a good part of that to every file.
bool AwaitEnd(const UniqueDescriptor& process, std::chrono::microseconds longest) {
    if (!process.IsOpen()) {
        return false;
    }
    pollfd ended{process.Get(), POLLIN, 0};
    const int milliseconds = static_cast<int>(std::max<std::chrono::microseconds::rep>(longest.count() / 1000, 1));
    return poll(&ended, 1, milliseconds) >= 0 || errno == EINTR;
}

// Waits for the child, killing it when the time is up or when this process is told to end.
// Returns its wait status and why it ended.
int WaitFor(pid_t child, std::chrono::seconds limit, Ending& ending) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Readable once the child has ended; without it (an older kernel) the wait polls.
    const UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    auto pause = std::chrono::microseconds(200);
    int status = 0;
    ending = Ending::Own;
    while (true) {
        const pid_t result = waitpid(child, &status, WNOHANG);
        if (result == child || (result < 0 && errno != EINTR)) {
            return status;
        }
        const bool terminated = Termination::signal.load() != 0;
        if (terminated || std::chrono::steady_clock::now() >= deadline) {
            // The library makes processes ignore SIGTERM, so only SIGKILL ends the child.
            kill(child, SIGKILL);
            ending = terminated ? Ending::Terminated : Ending::TimedOut;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        // The signal and the deadline are looked at again after the longest pause at the latest.
        if (!AwaitEnd(process, longestPause)) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, longestPause);
        }
    }
}

} // namespace

ChildLimits LimitsForInput(std::uint64_t bytes) {
    ChildLimits limits;
    const auto seconds = baseTime.count() + static_cast<std::chrono::seconds::rep>(bytes / bytesPerSecond);
    limits.time = std::chrono::seconds(std::min(seconds, longestTime.count()));
    return limits;
}

void RunInChild(const std::function<void()>& work, const ChildLimits& limits, const std::string& what) {
    if (Termination::signal.load() != 0) {
        ThrowTerminated(what);
    }
    const pid_t parent = getpid();
    int pipeDescriptors[2];
    if (pipe2(pipeDescriptors, O_CLOEXEC) != 0) {
        KOR_THROW(what + " cannot start: " + std::strerror(errno) + ".");
    }
    UniqueDescriptor readEnd(pipeDescriptors[0]);
    UniqueDescriptor writeEnd(pipeDescriptors[1]);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        KOR_THROW(what + " cannot start: " + std::strerror(error) + ".");
    }
    if (child == 0) {
        readEnd.Reset();
        RunChild(work, limits, writeEnd.Get(), parent);
    }
    writeEnd.Reset();
    Ending ending = Ending::Own;
    const int status = WaitFor(child, limits.time, ending);
    const std::string message = ReadAll(readEnd.Get());
    readEnd.Reset();
    if (ending == Ending::Terminated) {
        ThrowTerminated(what);
    }
    if (ending == Ending::TimedOut) {
        KOR_THROW(what + " took longer than " + std::to_string(limits.time.count()) + " seconds and was stopped.");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == failedExit && !message.empty()) {
        KOR_THROW(message);
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        KOR_THROW(what + " failed: the process ended with signal " + std::to_string(signal) + " (" +
                  strsignal(signal) + ").");
    }
    KOR_THROW(what + " failed: the process ended with status " + std::to_string(WEXITSTATUS(status)) + ".");
}

} // namespace Kor::Geometry::Asset
