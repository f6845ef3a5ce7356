#include "Support/PortProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace Kor::Testing {

namespace {

// Reads the first line into line, without its end; false when the program closed its output or
// the time ran out before the line end came (line then holds what came). A signal that
// interrupts a wait does not end it.
bool ReadFirstLine(int descriptor, int timeoutMilliseconds, std::string& line) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd wait{descriptor, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char byte = 0;
        const auto received = read(descriptor, &byte, 1);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received != 1) {
            return false;
        }
        if (byte == '\n') {
            return true;
        }
        line += byte;
    }
}

// The port of a "PORT=<n>" line; 0 for any other line.
int AnnouncedPort(const std::string& line) {
    const std::string prefix = "PORT=";
    if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size()) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(line.c_str() + prefix.size(), &end, 10);
    return errno == 0 && *end == '\0' && port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

} // namespace

PortProgram::PortProgram(const std::vector<std::string>& arguments, const Environment& environment,
                         int timeoutMilliseconds) {
    // Close-on-exec: a program that another thread starts meanwhile must not hold the write end,
    // or the end of this program would go unseen until the time-out.
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("Cannot make a pipe for " + arguments.at(0) + ".");
    }
    m_output.Reset(output[0]);
    UniqueDescriptor writeEnd(output[1]);
    m_process = std::make_unique<ChildProcess>([&] {
        dup2(writeEnd.Get(), STDOUT_FILENO);
        for (const auto& variable : environment) {
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        throw std::runtime_error("Cannot start " + arguments[0] + ".");
    });
    writeEnd.Reset();
    std::string line;
    if (ReadFirstLine(m_output.Get(), timeoutMilliseconds, line)) {
        m_port = AnnouncedPort(line);
    }
    if (m_port == 0) {
        throw std::runtime_error(arguments[0] + " did not announce its port; it wrote \"" + line + "\".");
    }
}

pid_t PortProgram::Pid() const {
    return m_process->Pid();
}

int PortProgram::Wait() {
    return m_process->Wait();
}

} // namespace Kor::Testing
