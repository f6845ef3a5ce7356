#include "Kor/Geometry/Asset/ChildWorker.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParentDeath.h"
#include "Kor/Core/Termination.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOR_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOR_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif

namespace Kor::Geometry::Asset {
namespace {

constexpr int failedExit = 70;
constexpr std::size_t maximumMessage = 4096;
// Replies carry messages and small hand-over notes; a longer one comes from a broken child.
constexpr std::uint64_t maximumReply = 1 << 20;
// After a request, a child that holds this much more address space than it started with (heap
// that a large file left behind) makes way for a new one, so that what one request leaves never
// adds to what the next may use.
constexpr std::uint64_t retiringGrowth = std::uint64_t{256} << 20;
// The longest that a wait for the child goes without looking at the termination signal.
constexpr std::chrono::milliseconds longestPause{20};

struct RequestHeader {
    std::int64_t seconds = 0;
    std::uint64_t memoryBytes = 0;
    std::uint64_t length = 0;
    // The number of descriptors that follow the request, together with one byte of their own.
    std::uint8_t descriptors = 0;
};

struct ReplyHeader {
    std::uint64_t length = 0;
    std::uint8_t failed = 0;
    // The child ends after this reply.
    std::uint8_t retiring = 0;
};

// Pages of address space the process holds now, from /proc (no allocation).
std::uint64_t AddressSpaceBytes() {
    const UniqueDescriptor descriptor(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (!descriptor.IsOpen()) {
        return 0;
    }
    char text[64] = {};
    const ssize_t count = read(descriptor.Get(), text, sizeof text - 1);
    if (count <= 0) {
        return 0;
    }
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Moves all size bytes, again after an interruption; false once the other end is gone.
template <typename Byte, typename Transfer>
bool TransferAll(Byte* bytes, std::size_t size, Transfer transfer) {
    while (size > 0) {
        const ssize_t count = transfer(bytes, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool SendAll(int channel, const void* data, std::size_t size) {
    return TransferAll(static_cast<const char*>(data), size, [channel](const char* bytes, std::size_t count) {
        return send(channel, bytes, count, MSG_NOSIGNAL);
    });
}

bool ReceiveAll(int channel, void* data, std::size_t size) {
    return TransferAll(static_cast<char*>(data), size,
                       [channel](char* bytes, std::size_t count) { return recv(channel, bytes, count, 0); });
}

// One byte with room for descriptors beside it, as a socket carries them (SCM_RIGHTS).
struct DescriptorMessage {
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ChildWorker::maximumDescriptors)] = {};
    msghdr message{};
};

// Sends the descriptors, which the other end receives as its own, with one byte.
bool SendDescriptors(int channel, const std::vector<int>& descriptors) {
    DescriptorMessage sent;
    const std::size_t size = sizeof(int) * descriptors.size();
    sent.message.msg_controllen = CMSG_SPACE(size);
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), descriptors.data(), size);
    ssize_t count = 0;
    do {
        count = sendmsg(channel, &sent.message, MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    return count == 1;
}

// The count descriptors that SendDescriptors sent; fewer when they did not come.
std::vector<UniqueDescriptor> ReceiveDescriptors(int channel, std::size_t count) {
    DescriptorMessage received;
    ssize_t length = 0;
    do {
        length = recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    const cmsghdr* header = length == 1 ? CMSG_FIRSTHDR(&received.message) : nullptr;
    std::vector<UniqueDescriptor> descriptors;
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len < CMSG_LEN(0)) {
        return descriptors;
    }
    const std::size_t arrived = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < arrived; ++i) {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        descriptors.emplace_back(descriptor);
    }
    if (descriptors.size() != count) {
        descriptors.clear();
    }
    return descriptors;
}

// The limits of one request, counted from what the child has used and holds when it starts. The
// system ends a child that outruns its processor time with SIGXCPU.
void LimitRequest(const RequestHeader& header) {
    rusage usage{};
    rlimit cpu{};
    if (getrusage(RUSAGE_SELF, &usage) == 0 && getrlimit(RLIMIT_CPU, &cpu) == 0) {
        // The seconds used so far, rounded up, then the request's own and one more.
        const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
        cpu.rlim_cur = std::min(used + static_cast<rlim_t>(header.seconds) + 1, cpu.rlim_max);
        setrlimit(RLIMIT_CPU, &cpu);
    }
#ifndef KOR_SANITIZER_RESERVES_ADDRESS_SPACE
    rlimit memory{};
    if (getrlimit(RLIMIT_AS, &memory) == 0) {
        memory.rlim_cur = header.memoryBytes > 0
                              ? std::min(static_cast<rlim_t>(AddressSpaceBytes() + header.memoryBytes), memory.rlim_max)
                              : memory.rlim_max;
        setrlimit(RLIMIT_AS, &memory);
    }
#endif
}

// The child's life: requests in, replies out, until the parent closes the channel or the child
// retires.
[[noreturn]] void Serve(const ChildWorker::WorkOnDescriptors& work, int channel, pid_t parent) {
    // A child whose parent is gone, killed or crashed, has no one to report to.
    EndWithParent(parent, failedExit);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // The signal of the processor time must end the child, whatever the parent made of it.
    std::signal(SIGXCPU, SIG_DFL);
    const std::uint64_t startBytes = AddressSpaceBytes();
    while (true) {
        RequestHeader header;
        if (!ReceiveAll(channel, &header, sizeof header)) {
            _exit(0);
        }
        std::string request(header.length, '\0');
        if (!ReceiveAll(channel, request.data(), request.size())) {
            _exit(0);
        }
        std::vector<UniqueDescriptor> descriptors;
        std::vector<int> numbers;
        if (header.descriptors != 0) {
            descriptors = ReceiveDescriptors(channel, header.descriptors);
            if (descriptors.empty()) {
                _exit(failedExit);
            }
            for (const auto& descriptor : descriptors) {
                numbers.push_back(descriptor.Get());
            }
        }
        LimitRequest(header);
        ReplyHeader reply;
        std::string text;
        try {
            text = work(request, numbers);
        } catch (const Kor::Exception& error) {
            reply.failed = 1;
            text = error.Message();
        } catch (const std::exception& error) {
            reply.failed = 1;
            reply.retiring = 1;
            text = error.what();
        } catch (...) {
            reply.failed = 1;
            reply.retiring = 1;
            text = "Unknown error.";
        }
        if (reply.failed != 0) {
            text.resize(std::min(text.size(), maximumMessage));
            // Told by the exit status alone, as a child that ends without a reply is.
            if (text.empty()) {
                _exit(failedExit);
            }
        }
        if (AddressSpaceBytes() > startBytes + retiringGrowth) {
            reply.retiring = 1;
        }
        reply.length = text.size();
        if (!SendAll(channel, &reply, sizeof reply) || !SendAll(channel, text.data(), text.size())) {
            _exit(failedExit);
        }
        if (reply.retiring != 0) {
            _exit(0);
        }
    }
}

[[noreturn]] void ThrowTerminated(const std::string& what) {
    KOR_THROW(what + " was stopped because the program is ending.");
}

[[noreturn]] void ThrowTimedOut(const std::string& what, std::chrono::seconds limit) {
    KOR_THROW(what + " took longer than " + std::to_string(limit.count()) + " seconds and was stopped.");
}

// Whether the bytes hold a whole reply, or a header that announces more than a reply may hold.
bool HoldsReply(const std::string& received) {
    if (received.size() < sizeof(ReplyHeader)) {
        return false;
    }
    ReplyHeader header;
    std::memcpy(&header, received.data(), sizeof header);
    return header.length > maximumReply || received.size() >= sizeof header + header.length;
}

} // namespace

ChildWorker::ChildWorker(Work work)
    : m_work([work = std::move(work)](const std::string& request, const std::vector<int>&) { return work(request); }) {}

ChildWorker::ChildWorker(WorkOnDescriptor work)
    : m_work([work = std::move(work)](const std::string& request, const std::vector<int>& descriptors) {
          return work(request, descriptors.empty() ? -1 : descriptors.front());
      }) {}

ChildWorker::ChildWorker(WorkOnDescriptors work) : m_work(std::move(work)) {}

ChildWorker::~ChildWorker() {
    Stop();
}

std::string ChildWorker::Run(const std::string& request, const ChildLimits& limits, const std::string& what) {
    return Run(request, std::vector<int>(), limits, what);
}

std::string ChildWorker::Run(const std::string& request, int descriptor, const ChildLimits& limits,
                             const std::string& what) {
    return Run(request, descriptor >= 0 ? std::vector<int>{descriptor} : std::vector<int>(), limits, what);
}

std::string ChildWorker::Run(const std::string& request, const std::vector<int>& descriptors, const ChildLimits& limits,
                             const std::string& what) {
    if (descriptors.size() > maximumDescriptors) {
        KOR_THROW(what + " cannot start: it was given " + std::to_string(descriptors.size()) +
                  " descriptors, more than the " + std::to_string(maximumDescriptors) + " that a request carries.");
    }
    if (Termination::signal.load() != 0) {
        Stop();
        ThrowTerminated(what);
    }
    // A child that ended while it waited, killed from outside, is replaced.
    if (m_child > 0 && Ended()) {
        Stop();
    }
    if (m_child <= 0) {
        Start(what);
    }
    RequestHeader header;
    header.seconds = limits.time.count();
    header.memoryBytes = limits.memoryBytes;
    header.length = request.size();
    header.descriptors = static_cast<std::uint8_t>(descriptors.size());
    if (!SendAll(m_channel.Get(), &header, sizeof header) ||
        !SendAll(m_channel.Get(), request.data(), request.size()) ||
        (!descriptors.empty() && !SendDescriptors(m_channel.Get(), descriptors))) {
        const int error = errno;
        Stop();
        KOR_THROW(what + " cannot start: " + std::strerror(error) + ".");
    }
    std::string received;
    const Ending ending = Await(limits.wallTime, received);
    if (ending == Ending::Terminated) {
        Stop();
        ThrowTerminated(what);
    }
    if (ending == Ending::TimedOut) {
        Stop();
        ThrowTimedOut(what, limits.wallTime);
    }
    if (ending == Ending::Ended) {
        Stop();
        if (WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0) {
            return {};
        }
        if (WIFSIGNALED(m_status) && WTERMSIG(m_status) == SIGXCPU) {
            ThrowTimedOut(what, limits.time);
        }
        if (WIFSIGNALED(m_status)) {
            const int signal = WTERMSIG(m_status);
            KOR_THROW(what + " failed: the process ended with signal " + std::to_string(signal) + " (" +
                      strsignal(signal) + ").");
        }
        KOR_THROW(what + " failed: the process ended with status " + std::to_string(WEXITSTATUS(m_status)) + ".");
    }
    ReplyHeader reply;
    std::memcpy(&reply, received.data(), sizeof reply);
    if (reply.length > maximumReply) {
        Stop();
        KOR_THROW(what + " failed: the process gave a reply of " + std::to_string(reply.length) +
                  " bytes, more than a reply may hold.");
    }
    if (reply.retiring != 0) {
        Stop();
    }
    std::string text = received.substr(sizeof reply, static_cast<std::size_t>(reply.length));
    if (reply.failed != 0) {
        KOR_THROW(text);
    }
    return text;
}

void ChildWorker::Start(const std::string& what) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        const int error = errno;
        KOR_THROW(what + " cannot start: " + std::strerror(error) + ".");
    }
    UniqueDescriptor parentEnd(ends[0]);
    UniqueDescriptor childEnd(ends[1]);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        KOR_THROW(what + " cannot start: " + std::strerror(error) + ".");
    }
    if (child == 0) {
        parentEnd.Reset();
        Serve(m_work, childEnd.Get(), parent);
    }
    m_child = child;
    m_status = 0;
    m_channel = std::move(parentEnd);
    m_process = UniqueDescriptor(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
}

void ChildWorker::Stop() noexcept {
    if (m_child > 0) {
        // The library makes processes ignore SIGTERM, so only SIGKILL ends the child.
        kill(m_child, SIGKILL);
        while (waitpid(m_child, &m_status, 0) < 0 && errno == EINTR) {}
        m_child = -1;
    }
    m_channel.Reset();
    m_process.Reset();
}

bool ChildWorker::Ended() {
    int status = 0;
    const pid_t result = waitpid(m_child, &status, WNOHANG);
    if (result == m_child || (result < 0 && errno != EINTR)) {
        m_status = status;
        m_child = -1;
        return true;
    }
    return false;
}

ChildWorker::Ending ChildWorker::Await(std::chrono::seconds limit, std::string& received) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    char buffer[1 << 16];
    const auto receive = [&](int flags) {
        const ssize_t count = recv(m_channel.Get(), buffer, sizeof buffer, flags);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            open = false;
        }
        return count > 0;
    };
    while (true) {
        if (HoldsReply(received)) {
            return Ending::Replied;
        }
        if (Ended()) {
            // What the child sent before its end is still there to read.
            while (open && !HoldsReply(received) && receive(MSG_DONTWAIT)) {}
            return HoldsReply(received) ? Ending::Replied : Ending::Ended;
        }
        if (Termination::signal.load() != 0) {
            return Ending::Terminated;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Ending::TimedOut;
        }
        // The signal and the deadline are looked at again after the longest pause at the latest;
        // the child's reply or its end wake the wait at once.
        const auto pause = std::min<std::chrono::steady_clock::duration>(deadline - now, longestPause);
        pollfd waits[2] = {{open ? m_channel.Get() : -1, POLLIN, 0}, {m_process.Get(), POLLIN, 0}};
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(pause).count();
        if (poll(waits, 2, static_cast<int>(milliseconds)) > 0 && open && waits[0].revents != 0) {
            receive(MSG_DONTWAIT);
        }
    }
}

} // namespace Kor::Geometry::Asset
