#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Asset/ChildWorker.h"
#include "Support/ChildProcess.h"
#include "Support/Patience.h"
#include "Support/ProcessStarts.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace {

using Kor::UniqueDescriptor;
using Kor::Geometry::Asset::ChildLimits;
using Kor::Geometry::Asset::ChildWorker;
using Kor::Testing::ThrownMessage;

constexpr std::size_t mebibyte = 1 << 20;
// Where memory taken for a moment is seen from outside, so that it is taken at all.
char* volatile lastTaken = nullptr;

// Work told by its request what to do: answer with the child's process id, fail in one of the
// ways a parser may, work or wait without end, wait for a while without working (a number of
// seconds after the word), or keep or take address space (a number of mebibytes after the word).
std::string Act(const std::string& request) {
    static std::vector<std::unique_ptr<char[]>> kept;
    const auto number = [&request] { return std::stoul(request.substr(request.find(' ') + 1)); };
    if (request == "pid") {
        return std::to_string(getpid());
    }
    if (request == "throw") {
        KOR_THROW("It failed.");
    }
    if (request == "standard") {
        throw std::runtime_error("A standard failure.");
    }
    if (request == "crash") {
        // The default action, so that a sanitizer's own handler does not turn it into an exit.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (request == "kill") {
        std::raise(SIGKILL);
    }
    if (request == "exit") {
        _exit(3);
    }
    if (request == "hang") {
        for (;;) {
            pause();
        }
    }
    if (request == "spin") {
        for (volatile std::uint64_t turns = 0;; turns = turns + 1) {}
    }
    if (request.rfind("sleep ", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(number()));
        return "slept";
    }
    if (request.rfind("keep ", 0) == 0) {
        kept.emplace_back(new char[number() * mebibyte]);
        return "kept";
    }
    if (request.rfind("take ", 0) == 0) {
        const std::unique_ptr<char[]> taken(new char[number() * mebibyte]);
        lastTaken = taken.get();
        return "taken";
    }
    return "answered";
}

std::string Pid(ChildWorker& worker) {
    return worker.Run("pid", ChildLimits{Kor::Testing::patientTime, 0}, "The work");
}

// One child serves request after request. A request that fails cleanly leaves it serving; one
// that ends it, or may have left it in any state, or after which it holds far more than it
// started with, fails alone and the next request gets a new child. Each request's address space
// counts from what the child holds when it starts. Only the requests that must outlast a time
// get a short one: work is stopped by its processor time, waiting by its time on the clock, and
// waiting longer than the processor time (as a busy machine makes a child wait) is not work.
TEST(ChildWorker, ServesRequestsInOneChildUntilOneEndsIt) {
    static constexpr std::chrono::seconds patient = Kor::Testing::patientTime;
    static constexpr std::chrono::seconds brief{1};
    const struct {
        const char* request;
        std::string outcome; // the reply or the message
        bool sameChild;      // whether the request after it finds the same child
        std::chrono::seconds time = patient;
        std::chrono::seconds wallTime = patient;
    } rows[] = {
        {"answer", "answered", true},
        {"throw", "It failed.", true},
        {"standard", "A standard failure.", false},
        {"crash", "The work failed: the process ended with signal 11 (Segmentation fault).", false},
        {"kill", "The work failed: the process ended with signal 9 (Killed).", false},
        {"exit", "The work failed: the process ended with status 3.", false},
        {"spin", "The work took longer than 1 seconds and was stopped.", false, brief},
        {"hang", "The work took longer than 1 seconds and was stopped.", false, patient, brief},
        {"sleep 2", "slept", true, brief},
        {"keep 192", "kept", true},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 192 kept and 384 taken are more than the limit, but not more than the limit on top of
        // what the child holds.
        {"take 384", "taken", true},
        {"take 768", "std::bad_alloc", false},
#endif
        {"keep 320", "kept", false},
    };
    ChildWorker worker(Act);
    const std::int64_t startsBefore = Kor::Testing::ProcessStartCount();
    std::string child = Pid(worker);
    std::int64_t children = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        std::string outcome;
        const ChildLimits limits{row.time, 512 * mebibyte, row.wallTime};
        const std::string message = ThrownMessage([&] { outcome = worker.Run(row.request, limits, "The work"); });
        EXPECT_EQ(message == "no exception" ? outcome : message, row.outcome);
        const std::string next = Pid(worker);
        EXPECT_EQ(next == child, row.sameChild);
        children += next == child ? 0 : 1;
        child = next;
    }
    EXPECT_EQ(Kor::Testing::ProcessStartCount() - startsBefore, children);
}

// A termination signal ends a child that waits between requests at once, and no request after it
// starts another.
TEST(ChildWorker, TerminationEndsAWaitingChild) {
    const int status = Kor::Testing::RunInChild([] {
        ChildWorker worker(Act);
        const pid_t child = std::stoi(Pid(worker));
        const UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
        ASSERT_TRUE(process.IsOpen());
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        const std::int64_t startsBefore = Kor::Testing::ProcessStartCount();
        EXPECT_EQ(ThrownMessage([&] { worker.Run("answer", ChildLimits{}, "The work"); }),
                  "The work was stopped because the program is ending.");
        pollfd ended{process.Get(), POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 0), 1) << "the child outlived the call";
        EXPECT_EQ(Kor::Testing::ProcessStartCount(), startsBefore);
    });
    EXPECT_EQ(status, 0);
}

// A descriptor sent with a request reaches the child as the very file, also one opened after the
// child started, which the child does not hold otherwise; and it is the child's for that request
// only.
TEST(ChildWorker, ADescriptorSentWithARequestIsTheCallersFile) {
    const Kor::Testing::TemporaryDirectory directory;
    ChildWorker worker([](const std::string& request, int descriptor) {
        if (descriptor < 0) {
            return std::string("none");
        }
        char bytes[64] = {};
        const ssize_t count = pread(descriptor, bytes, sizeof bytes, 0);
        return request + ": " + std::string(bytes, count > 0 ? static_cast<std::size_t>(count) : 0);
    });
    const ChildLimits limits{Kor::Testing::patientTime, 0};
    EXPECT_EQ(worker.Run("first", limits, "The work"), "none");
    for (const std::string text : {"one file", "another file"}) {
        Kor::Testing::WriteFileBytes(directory / "file", text);
        const Kor::UniqueDescriptor file(open((directory / "file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.IsOpen());
        fs::remove(directory / "file");
        EXPECT_EQ(worker.Run("read", file.Get(), limits, "The work"), "read: " + text);
    }
    EXPECT_EQ(worker.Run("last", limits, "The work"), "none");
}

} // namespace
