#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Core/UniqueDescriptor.h"
#include "Support/ChildProcess.h"
#include "Support/Patience.h"

namespace Kor::Testing {

// A server program of ours run as a child process that announces where it listens with one line
// "PORT=<n>" on standard output, as sornengine and the test programs do. The constructor returns
// once the line came; a program that ends, stays silent for the time-out or writes another line
// first makes it throw std::runtime_error with what the program wrote. The program is killed when
// the object goes.
class PortProgram {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    explicit PortProgram(const std::vector<std::string>& arguments, const Environment& environment = {},
                         int timeoutMilliseconds = patientMilliseconds);
    PortProgram(const PortProgram&) = delete;
    PortProgram& operator=(const PortProgram&) = delete;
    ~PortProgram() = default;

    int Port() const { return m_port; }
    // The program's process, for a signal.
    pid_t Pid() const;
    // Waits for the program's end: its exit status, or 128 plus the signal that ended it.
    int Wait();

private:
    // The read end of the program's standard output stays open, so that a later line cannot kill
    // the program with SIGPIPE; it is declared first to be closed after the program is gone.
    UniqueDescriptor m_output;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

} // namespace Kor::Testing
