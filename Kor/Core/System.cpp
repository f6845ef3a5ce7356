#include "Kor/Core/System.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParentDeath.h"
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

namespace {

// Feeds the input to the child and collects its output, both at once, so that neither side
// waits for the other whatever the sizes. Each descriptor is closed when its side is done; input
// the child does not want (it closed its end or ended) is dropped.
void ExchangeWithChild(UniqueDescriptor& input, const std::string& bytes, UniqueDescriptor& output,
                       std::string& collected) {
    std::size_t written = 0;
    if (bytes.empty()) {
        input.Reset();
    }
    while (input.IsOpen() || output.IsOpen()) {
        pollfd watched[2];
        nfds_t count = 0;
        if (input.IsOpen()) {
            watched[count++] = {input.Get(), POLLOUT, 0};
        }
        if (output.IsOpen()) {
            watched[count++] = {output.Get(), POLLIN, 0};
        }
        if (poll(watched, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The child sees the end of its input and of its output and goes on to its end.
            input.Reset();
            output.Reset();
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            if (watched[i].fd == input.Get()) {
                const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, 65536);
                const ssize_t sent = send(input.Get(), bytes.data() + written, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    written += static_cast<std::size_t>(sent);
                }
                if (written == bytes.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                    input.Reset();
                }
            } else {
                char block[4096];
                const ssize_t received = read(output.Get(), block, sizeof block);
                if (received > 0) {
                    collected.append(block, static_cast<std::size_t>(received));
                } else if (received == 0 || (errno != EINTR && errno != EAGAIN)) {
                    output.Reset();
                }
            }
        }
    }
}

} // namespace

CommandResult RunCommand(const std::vector<std::string>& arguments, const CommandStreams& streams) {
    if (arguments.empty()) {
        KOR_THROW("Cannot run a command without a program name.");
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const auto cannotRun = [&](int error) {
        return Exception("Cannot run " + arguments[0] + ": " + std::strerror(error) + ".", __FILE__, __LINE__);
    };

    // Standard output: a file, or a pipe to the parent.
    UniqueDescriptor readEnd;
    UniqueDescriptor writeEnd;
    if (streams.outputDescriptor >= 0) {
        writeEnd.Reset(fcntl(streams.outputDescriptor, F_DUPFD_CLOEXEC, 0));
        if (!writeEnd.IsOpen()) {
            throw cannotRun(errno);
        }
    } else if (!streams.outputFile.empty()) {
        writeEnd.Reset(open(streams.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!writeEnd.IsOpen()) {
            KOR_THROW("Cannot write to " + streams.outputFile + ": " + std::strerror(errno) + ".");
        }
    } else {
        int pipeDescriptors[2];
        if (pipe2(pipeDescriptors, O_CLOEXEC) != 0) {
            throw cannotRun(errno);
        }
        readEnd.Reset(pipeDescriptors[0]);
        writeEnd.Reset(pipeDescriptors[1]);
    }
    // Standard input: a socket, whose sends can be told not to raise SIGPIPE when the child
    // stops reading, or nothing.
    UniqueDescriptor inputParent;
    UniqueDescriptor inputChild;
    if (!streams.input.empty()) {
        int socketDescriptors[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketDescriptors) != 0) {
            throw cannotRun(errno);
        }
        inputParent.Reset(socketDescriptors[0]);
        inputChild.Reset(socketDescriptors[1]);
    }
    // A second pipe tells the parent whether exec succeeded: it is closed by exec on success
    // and carries errno on failure.
    int execDescriptors[2];
    if (pipe2(execDescriptors, O_CLOEXEC) != 0) {
        throw cannotRun(errno);
    }
    UniqueDescriptor execRead(execDescriptors[0]);
    UniqueDescriptor execWrite(execDescriptors[1]);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw cannotRun(errno);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on. The program ends with this process: this
        // thread waits for it below, so it cannot end with the thread while this process lives.
        EndWithParent(parent, 127);
        dup2(writeEnd.Get(), STDOUT_FILENO);
        const int input = inputChild.IsOpen() ? inputChild.Get() : open("/dev/null", O_RDONLY);
        if (input >= 0) {
            dup2(input, STDIN_FILENO);
        }
        execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = write(execWrite.Get(), &error, sizeof error);
        _exit(127);
    }
    writeEnd.Reset();
    inputChild.Reset();
    execWrite.Reset();

    CommandResult result;
    ExchangeWithChild(inputParent, streams.input, readEnd, result.output);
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
        throw cannotRun(execError);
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
