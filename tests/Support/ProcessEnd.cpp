/*
 * Waits with a deadline for two kinds of event: the end of a process, and a line of text written
 * to a FIFO. Both waits fix the deadline on the steady clock once and work out the remaining time
 * anew in each round, so that an interrupting signal does not lengthen them.
 */
#include "Support/ProcessEnd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kor::Testing {

bool EndsWithin(pid_t process, int timeoutMilliseconds) {
    const UniqueDescriptor descriptor(static_cast<int>(syscall(SYS_pidfd_open, process, 0)));
    if (!descriptor.IsOpen()) {
        // ESRCH means that the process is gone already, which counts as ended.
        return errno == ESRCH;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with 0. A negative time
        // would make poll wait without end, hence the floor of 0 below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd wait{descriptor.Get(), POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready == 1) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            // The signal goes through the descriptor, so it cannot hit another process that was
            // given the same number since.
            syscall(SYS_pidfd_send_signal, descriptor.Get(), SIGKILL, nullptr, 0);
            return false;
        }
    }
}

Announcements::Announcements(std::string path) : m_path(std::move(path)) {
    if (mkfifo(m_path.c_str(), 0600) != 0) {
        throw std::runtime_error("Cannot make the FIFO " + m_path + ": " + std::strerror(errno) + ".");
    }
    // Non-blocking: the opening does not wait for a writer, and poll waits for the lines.
    m_reader.Reset(open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!m_reader.IsOpen()) {
        throw std::runtime_error("Cannot open the FIFO " + m_path + ": " + std::strerror(errno) + ".");
    }
    // With a writer of its own, the FIFO never shows the end of its writers, so that the wait
    // for the next line is a wait for data alone.
    m_writer.Reset(open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!m_writer.IsOpen()) {
        throw std::runtime_error("Cannot open the FIFO " + m_path + ": " + std::strerror(errno) + ".");
    }
}

// Text after the line end stays in m_received: when one read brings two lines, this call returns
// the first and the next call returns the second without waiting.
std::string Announcements::Next(int timeoutMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const auto lineEnd = m_received.find('\n');
        if (lineEnd != std::string::npos) {
            std::string line = m_received.substr(0, lineEnd);
            m_received.erase(0, lineEnd + 1);
            return line;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error("No announcement came on " + m_path + " within " +
                                     std::to_string(timeoutMilliseconds) + " ms.");
        }
        pollfd wait{m_reader.Get(), POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            throw std::runtime_error("Cannot wait on the FIFO " + m_path + ": " + std::strerror(errno) + ".");
        }
        char block[256];
        // After a time-out or a signal there may be nothing to read: the non-blocking read then
        // returns -1, and the loop checks the deadline again.
        const ssize_t count = read(m_reader.Get(), block, sizeof block);
        if (count > 0) {
            m_received.append(block, static_cast<std::size_t>(count));
        }
    }
}

} // namespace Kor::Testing
