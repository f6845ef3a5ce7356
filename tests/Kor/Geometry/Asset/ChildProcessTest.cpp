#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Asset/ChildProcess.h"
#include "Support/ChildProcess.h"
#include "Support/Patience.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::UniqueDescriptor;
using Kor::Geometry::Asset::ChildLimits;
using Kor::Geometry::Asset::LimitsForInput;
using Kor::Testing::ThrownMessage;

TEST(ChildProcess, TimeLimitFollowsTheInputSize) {
    struct Case {
        const char* what;
        std::uint64_t bytes;
        std::chrono::seconds time;
    };
    const Case cases[] = {
        {"empty file", 0, std::chrono::seconds(10)},
        {"truncated header", 100, std::chrono::seconds(10)},
        {"just below a mebibyte", (1 << 20) - 1, std::chrono::seconds(10)},
        {"one mebibyte", 1 << 20, std::chrono::seconds(11)},
        {"a scan", std::uint64_t{300} << 20, std::chrono::seconds(310)},
        {"beyond the cap", std::uint64_t{1} << 40, std::chrono::seconds(600)},
    };
    for (const Case& c : cases) {
        const ChildLimits limits = LimitsForInput(c.bytes);
        EXPECT_EQ(limits.time, c.time) << c.what;
        EXPECT_EQ(limits.wallTime, 10 * c.time) << c.what;
        EXPECT_EQ(limits.memoryBytes, ChildLimits{}.memoryBytes) << c.what;
    }
}

// Work that tells its process id through the pipe, then never ends.
std::function<void()> Spin(int pipe) {
    return [pipe] {
        const pid_t self = getpid();
        if (write(pipe, &self, sizeof self) != sizeof self) {
            return;
        }
        while (true) {
            pause();
        }
    };
}

pid_t ReadPid(int pipe) {
    pid_t child = 0;
    EXPECT_EQ(read(pipe, &child, sizeof child), static_cast<ssize_t>(sizeof child));
    return child;
}

// Whether the process ends within the time, waiting on its process descriptor.
bool EndsWithin(const UniqueDescriptor& process, std::chrono::seconds time) {
    pollfd ready{process.Get(), POLLIN, 0};
    int result = 0;
    do {
        result = poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(time).count()));
    } while (result < 0 && errno == EINTR);
    return result == 1;
}

UniqueDescriptor OpenProcess(pid_t pid) {
    return UniqueDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// A termination signal must not wait for the child's time limit: the parsing child is killed and
// the call fails at once, so that the program can end.
TEST(ChildProcess, TerminationEndsTheChildAndTheCall) {
    const int status = Kor::Testing::RunInChild([] {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const UniqueDescriptor readEnd(ends[0]);
        const UniqueDescriptor writeEnd(ends[1]);
        UniqueDescriptor process;
        std::thread signaller([&] {
            process = OpenProcess(ReadPid(readEnd.Get()));
            kill(getpid(), SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        const auto message =
            ThrownMessage([&] { Kor::Geometry::Asset::RunInChild(Spin(writeEnd.Get()), ChildLimits{}, "The work"); });
        signaller.join();
        EXPECT_EQ(message, "The work was stopped because the program is ending.");
        // Below the limit of 600 seconds, with room for any loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, Kor::Testing::patientTime);
        ASSERT_TRUE(process.IsOpen());
        EXPECT_TRUE(EndsWithin(process, std::chrono::seconds(0)));
        // Later work is not started at all.
        EXPECT_EQ(ThrownMessage([&] { Kor::Geometry::Asset::RunInChild([] {}, ChildLimits{}, "More work"); }),
                  "More work was stopped because the program is ending.");
    });
    EXPECT_EQ(status, 0);
}

// A child whose parent is killed does not run on until its time limit.
TEST(ChildProcess, ChildEndsWithItsParent) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const UniqueDescriptor readEnd(ends[0]);
    UniqueDescriptor writeEnd(ends[1]);
    Kor::Testing::ChildProcess parent(
        [&] { Kor::Geometry::Asset::RunInChild(Spin(writeEnd.Get()), ChildLimits{}, "The work"); });
    writeEnd.Reset();
    const UniqueDescriptor process = OpenProcess(ReadPid(readEnd.Get()));
    ASSERT_TRUE(process.IsOpen());
    EXPECT_EQ(parent.Kill(), 128 + SIGKILL);
    EXPECT_TRUE(EndsWithin(process, Kor::Testing::patientTime));
}

} // namespace
