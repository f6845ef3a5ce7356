#include "TracedEngine.h"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "Support/Patience.h"
#include "Support/ProcessEnd.h"

namespace Kor::Testing {

namespace {

const std::string tracer = "/usr/bin/strace";

} // namespace

TracedEngine::TracedEngine(const std::string& workspace, const std::string& trace) {
    if (access(tracer.c_str(), X_OK) != 0) {
        throw std::runtime_error(tracer + " is missing: install strace (scripts/install-dependencies.sh).");
    }
    // -y prints the path of each descriptor beside it, -ttt the time; the seccomp filter stops
    // the engine at the recorded calls alone. The clones tell which threads share descriptors,
    // the dups which descriptor a child finds a folder under.
    // setpriv binds the engine to the tracer's life: a tracer killed with its test takes the
    // engine along.
    std::vector<std::string> arguments{tracer,
                                       "-f",
                                       "-qq",
                                       "-y",
                                       "-ttt",
                                       "--seccomp-bpf",
                                       "-e",
                                       "trace=%file,%statfs,openat2,clone,clone3,fork,vfork,dup,dup2,dup3",
                                       "-o",
                                       trace,
                                       "/usr/bin/setpriv",
                                       "--pdeathsig",
                                       "KILL",
                                       KOR_SORNENGINE_PROGRAM,
                                       "--port",
                                       "0",
                                       "--workspace",
                                       workspace};
    m_program = std::make_unique<PortProgram>(arguments);
}

bool TracedEngine::Stop() {
    const auto tracerProcess = m_program->Pid();
    std::ifstream children("/proc/" + std::to_string(tracerProcess) + "/task/" + std::to_string(tracerProcess) +
                           "/children");
    pid_t engine = 0;
    if (!(children >> engine) || kill(engine, SIGTERM) != 0) {
        return false;
    }
    return EndsWithin(tracerProcess, patientMilliseconds);
}

} // namespace Kor::Testing
