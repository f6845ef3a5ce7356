/*
 * Runs a server program as a child process for the lifetime of one object. Construction forks,
 * sends the child's standard output into a pipe and blocks until a "PORT=" line gives the port, so
 * a finished object is ready for clients. Memory figures come from the child's /proc entry while
 * it runs, and destruction sends SIGTERM and waits for the child to end.
 */
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kor::Testing {

inline const std::string taskServerProgram = KOR_TEST_PROGRAM_DIR "/KorTaskServerProgram";
inline const std::string echoServerProgram = KOR_TEST_PROGRAM_DIR "/KorEchoServerProgram";

// A server program started for one benchmark and ended with SIGTERM.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& program, std::vector<std::string> arguments = {}) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int output[2];
        if (pipe(output) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            // A benchmark that dies must not leave its server behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            close(output[1]);
            execv(program.c_str(), argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent.
            _exit(127);
        }
        // With the parent's write end closed, fgets sees end of file if the child exits without
        // printing, instead of waiting forever.
        close(output[1]);
        FILE* stream = fdopen(output[0], "r");
        char line[64] = {};
        if (!fgets(line, sizeof line, stream) || std::sscanf(line, "PORT=%d", &m_port) != 1) {
            throw std::runtime_error("The server program did not announce its port.");
        }
        fclose(stream);
    }
    ~ServerProcess() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    int Port() const { return m_port; }

    // Kilobytes of the program's status line ("VmRSS", "VmHWM").
    long Memory(const std::string& key) const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The colon makes the whole field name match, not just its beginning.
            if (line.rfind(key + ":", 0) == 0) {
                return std::stol(line.substr(key.size() + 1));
            }
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace Kor::Testing
