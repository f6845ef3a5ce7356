#pragma once

#include <cstdint>
#include <functional>

#include <sys/types.h>

namespace Kor::Testing {

// A forked child that runs an action and ends with its status: 0 when the action returned
// without a test failure, 1 after a failure of its own (those that its test recorded before the
// fork do not count), 2 after an exception. A child still running when its owner goes is killed
// and reaped, so that none outlives its test; one whose test process ends without destructors
// (an abort, SIGKILL) is killed by the kernel. The kernel does so also when the thread that made
// the child ends: the object must not outlive its thread.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<void()>& action);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Waits for the child's end: its exit status, or 128 plus the signal that ended it. Later
    // calls return the same status.
    int Wait();
    // Ends the child with SIGKILL wherever it is and waits for it.
    int Kill();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

// Runs the action in a forked child and returns its exit status (see ChildProcess). For tests
// that change process-wide state (logging, signal dispositions) or that must be killed half-way.
int RunInChild(const std::function<void()>& action);

// Makes writes beyond the size fail with EFBIG in this process, as a full disk would. Throws
// std::runtime_error when the system refuses the limit.
void LimitFileSize(std::uint64_t bytes);
// Lets this process hold at most that many descriptors, as a low open-file limit would. Throws
// std::runtime_error when the system refuses the limit.
void LimitOpenFiles(std::uint64_t count);

} // namespace Kor::Testing
