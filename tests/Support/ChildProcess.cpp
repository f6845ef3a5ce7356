#include "Support/ChildProcess.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Kor::Testing {
namespace {

// The failures that the running test has recorded so far. A child inherits them with the rest of
// its parent, so that only those added after the fork are its own.
int RecordedFailures() {
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* test = tests.current_test_info();
    const ::testing::TestResult& result = test != nullptr ? *test->result() : tests.ad_hoc_test_result();
    int failures = 0;
    for (int part = 0; part < result.total_part_count(); ++part) {
        failures += result.GetTestPartResult(part).failed() ? 1 : 0;
    }
    return failures;
}

} // namespace

ChildProcess::ChildProcess(const std::function<void()>& action) {
    std::cout.flush();
    const pid_t parent = getpid();
    const int failuresBefore = RecordedFailures();
    m_pid = fork();
    if (m_pid == 0) {
        // A test that aborts or is killed runs no destructor: the kernel ends the child then.
        // When the parent went before this line, nobody would; the child ends itself.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(3);
        }
        int status = 0;
        try {
            action();
            status = RecordedFailures() > failuresBefore ? 1 : 0;
        } catch (const std::exception& error) {
            std::cerr << "Exception in child: " << error.what() << std::endl;
            status = 2;
        }
        std::cout.flush();
        _exit(status);
    }
    if (m_pid < 0) {
        throw std::runtime_error("Cannot fork a child process.");
    }
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        Kill();
    }
}

int ChildProcess::Wait() {
    if (m_pid > 0) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_status;
}

int ChildProcess::Kill() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
    }
    return Wait();
}

int RunInChild(const std::function<void()>& action) {
    return ChildProcess(action).Wait();
}

namespace {

// Sets both limits of the resource to the value. A limit that did not take would let the test
// pass or fail on what the process happened to be allowed: it throws instead, naming it.
void LimitResource(int resource, const char* name, std::uint64_t value) {
    const rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0) {
        throw std::runtime_error(std::string("Cannot set the limit ") + name + " of this process to " +
                                 std::to_string(value) + ": " + std::strerror(errno) + ".");
    }
}

} // namespace

void LimitFileSize(std::uint64_t bytes) {
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        throw std::runtime_error(std::string("Cannot ignore SIGXFSZ: ") + std::strerror(errno) + ".");
    }
    LimitResource(RLIMIT_FSIZE, "RLIMIT_FSIZE", bytes);
}

void LimitOpenFiles(std::uint64_t count) {
    LimitResource(RLIMIT_NOFILE, "RLIMIT_NOFILE", count);
}

} // namespace Kor::Testing
