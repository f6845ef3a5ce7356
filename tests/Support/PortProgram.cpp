#include "Support/PortProgram.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace Kor::Testing {

namespace {

// Reads up to the first line end; empty when the program closed its output or the time ran out.
std::string FirstLine(int descriptor, int timeoutMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd wait{descriptor, POLLIN, 0};
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
            return "";
        }
        char byte = 0;
        if (read(descriptor, &byte, 1) != 1) {
            return "";
        }
        if (byte == '\n') {
            return line;
        }
        line += byte;
    }
}

} // namespace

PortProgram::PortProgram(const std::vector<std::string>& arguments, const Environment& environment,
                         int timeoutMilliseconds) {
    int output[2];
    if (pipe(output) != 0) {
        throw std::runtime_error("Cannot make a pipe for " + arguments.at(0) + ".");
    }
    m_process = std::make_unique<ChildProcess>([&] {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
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
    close(output[1]);
    m_output = output[0];
    const auto line = FirstLine(m_output, timeoutMilliseconds);
    if (line.rfind("PORT=", 0) != 0) {
        close(m_output);
        throw std::runtime_error(arguments[0] + " did not announce its port; it wrote \"" + line + "\".");
    }
    m_port = std::stoi(line.substr(5));
}

PortProgram::~PortProgram() {
    m_process.reset();
    close(m_output);
}

} // namespace Kor::Testing
