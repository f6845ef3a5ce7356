#include "Kor/Core/System.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace Kor {

std::string SystemCall(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char block[1024];
    std::size_t count;
    while ((count = fread(block, 1, sizeof block, pipe)) > 0) {
        output.append(block, count);
    }
    pclose(pipe);
    return output;
}

CommandResult RunCommand(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        KOR_THROW("Cannot run a command without a program name.");
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    int pipeDescriptors[2];
    if (pipe2(pipeDescriptors, O_CLOEXEC) != 0) {
        KOR_THROW("Cannot run " + arguments[0] + ": " + std::strerror(errno) + ".");
    }
    UniqueDescriptor readEnd(pipeDescriptors[0]);
    UniqueDescriptor writeEnd(pipeDescriptors[1]);
    // A second pipe tells the parent whether exec succeeded: it is closed by exec on success
    // and carries errno on failure.
    int execDescriptors[2];
    if (pipe2(execDescriptors, O_CLOEXEC) != 0) {
        KOR_THROW("Cannot run " + arguments[0] + ": " + std::strerror(errno) + ".");
    }
    UniqueDescriptor execRead(execDescriptors[0]);
    UniqueDescriptor execWrite(execDescriptors[1]);

    const pid_t child = fork();
    if (child < 0) {
        KOR_THROW("Cannot run " + arguments[0] + ": " + std::strerror(errno) + ".");
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        dup2(writeEnd.Get(), STDOUT_FILENO);
        const int nullInput = open("/dev/null", O_RDONLY);
        if (nullInput >= 0) {
            dup2(nullInput, STDIN_FILENO);
        }
        execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = write(execWrite.Get(), &error, sizeof error);
        _exit(127);
    }
    writeEnd.Reset();
    execWrite.Reset();

    CommandResult result;
    char block[4096];
    for (;;) {
        const ssize_t count = read(readEnd.Get(), block, sizeof block);
        if (count > 0) {
            result.output.append(block, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    int execError = 0;
    ssize_t execCount;
    do {
        execCount = read(execRead.Get(), &execError, sizeof execError);
    } while (execCount < 0 && errno == EINTR);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            KOR_THROW("Cannot wait for " + arguments[0] + ": " + std::strerror(errno) + ".");
        }
    }
    if (execCount == static_cast<ssize_t>(sizeof execError)) {
        KOR_THROW("Cannot run " + arguments[0] + ": " + std::strerror(execError) + ".");
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

void ReleaseMemory() {
    malloc_trim(0);
}

} // namespace Kor
