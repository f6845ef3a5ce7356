#include "bench/Support/Interruption.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Kor/Core/ParentDeath.h"

namespace Kor::Bench {
namespace {

namespace fs = std::filesystem;

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// How long the children have to end on SIGTERM before they are killed.
constexpr auto childrenGrace = std::chrono::seconds(5);
// Should the program hang while it ends (a stopped thread holding a lock the ending needs),
// SIGALRM ends it by its default action after this many seconds.
constexpr unsigned endingLimitSeconds = 8;

// Process file descriptors, through the system calls: glibc 2.36's header of their wrappers does
// not declare them for C++.
int OpenProcess(pid_t process) {
    return static_cast<int>(syscall(SYS_pidfd_open, process, 0));
}
void SendSignal(int process, int signal) {
    syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0);
}

// The write end of the pipe to the watcher, for the handlers.
std::atomic<int> signalPipe{-1};
// Set once a termination signal came: from then on the program is ending.
std::atomic<bool> ending{false};
std::terminate_handler previousTerminate = nullptr;

// Sent to every other thread once the program ends: it holds the thread where it is, so that no
// benchmark reacts to its children's end by failing or by starting more of them.
int HaltSignal() {
    return SIGRTMIN + 3;
}

void Note(int signal) {
    ending = true;
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(signalPipe.load(), &byte, 1);
    errno = saved;
}

void Halt(int) {
    for (;;) {
        pause();
    }
}

// A signal sent to the whole process group (Ctrl-C) ends the children too, and a benchmark may
// fail on that, before the watcher has stopped its thread: the failure waits for the watcher.
[[noreturn]] void Terminate() {
    if (ending) {
        Halt(0);
    }
    previousTerminate();
    std::abort();
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) {
        throw std::runtime_error(std::string("Cannot handle signal ") + strsignal(signal) + ".");
    }
}

// The process IDs listed in the files /proc/self/task/*/<name>, or the thread IDs when name is
// empty.
std::set<pid_t> ListedIds(const std::string& name) {
    std::set<pid_t> ids;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        if (name.empty()) {
            ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
            continue;
        }
        std::ifstream list(task.path() / name);
        for (pid_t id = 0; list >> id;) {
            ids.insert(id);
        }
    }
    return ids;
}

void HaltOtherThreads() {
    const pid_t self = gettid();
    std::set<pid_t> halted{self};
    // A thread may start while the others are told: look again until no new one shows.
    for (bool more = true; more;) {
        more = false;
        for (const pid_t thread : ListedIds("")) {
            if (halted.insert(thread).second) {
                tgkill(getpid(), thread, HaltSignal());
                more = true;
            }
        }
    }
}

// Sends the children SIGTERM, waits for their end up to the grace, then kills those left.
void EndChildren() {
    std::vector<int> children;
    for (const pid_t child : ListedIds("children")) {
        const int descriptor = OpenProcess(child);
        if (descriptor >= 0) {
            SendSignal(descriptor, SIGTERM);
            children.push_back(descriptor);
        }
    }
    const auto waitForEnds = [&](std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<pollfd> running;
        for (const int descriptor : children) {
            running.push_back({descriptor, POLLIN, 0});
        }
        while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (poll(running.data(), running.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
                return;
            }
            running.erase(
                std::remove_if(running.begin(), running.end(), [](const pollfd& child) { return child.revents != 0; }),
                running.end());
        }
    };
    waitForEnds(childrenGrace);
    for (const int descriptor : children) {
        SendSignal(descriptor, SIGKILL);
    }
    waitForEnds(std::chrono::seconds(1));
    for (const int descriptor : children) {
        close(descriptor);
    }
}

} // namespace

Interruption::Interruption() {
    std::string pattern = (fs::temp_directory_path() / "kor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create the benchmark's temporary folder: " + std::string(strerror(errno)) +
                                 ".");
    }
    m_folder = pattern;
    setenv("TMPDIR", m_folder.c_str(), 1);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("Cannot make the pipe for the termination signals.");
    }
    m_signals.Reset(ends[0]);
    m_signalsWriteEnd.Reset(ends[1]);
    // A handler must never block: with the pipe full, a signal is on its way already.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    signalPipe = ends[1];
    Handle(HaltSignal(), Halt);
    previousTerminate = std::set_terminate(Terminate);
    for (const int signal : endingSignals) {
        Handle(signal, Note);
    }
    m_watcher = std::thread([this] { Watch(); });
}

Interruption::~Interruption() {
    const unsigned char end = 0;
    while (write(m_signalsWriteEnd.Get(), &end, 1) < 0 && errno == EINTR) {}
    m_watcher.join();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

void Interruption::Watch() {
    unsigned char byte = 0;
    while (read(m_signals.Get(), &byte, 1) < 0 && errno == EINTR) {}
    const int signal = byte;
    if (signal == 0) {
        return;
    }
    std::signal(SIGALRM, SIG_DFL);
    alarm(endingLimitSeconds);
    HaltOtherThreads();
    EndChildren();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void EndWithBenchmark(pid_t parent) noexcept {
    EndWithParent(parent, 1);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : endingSignals) {
        sigaction(signal, &action, nullptr);
    }
}

} // namespace Kor::Bench
