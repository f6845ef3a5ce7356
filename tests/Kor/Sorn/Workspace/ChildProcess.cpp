/*
 * Forks to run an action apart from the test process, and caps file size so that writes fail
 * without a kill.
 */
#include "ChildProcess.h"

#include <exception>
#include <iostream>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Kor::Testing {

int RunInChild(const std::function<void()>& action) {
    // Text still buffered at the fork would be printed by both processes.
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
        int status = 0;
        try {
            action();
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& error) {
            std::cerr << "Exception in child: " << error.what() << std::endl;
            status = 2;
        }
        // _exit flushes no streams, so this must come first.
        std::cout.flush();
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void LimitFileSize(std::uint64_t bytes) {
    // By default SIGXFSZ ends the process before write can return EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace Kor::Testing
