/*
 * Moves a thread into a network namespace of its own, prepares loopback there for multicast and
 * checks that no other interface exists. Each step reports a failure as text, with an empty text
 * for success, and the next step runs only after an empty one. The body gets a new thread, so the
 * caller's own namespace stays as it was.
 */
#include "Support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <gtest/gtest.h>

namespace Kor::Testing {

namespace {

// Reads errno, so it must come straight after the call that failed, before another call can change
// it.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno) + "."; }

// The inode number identifies the namespace; 0 stands for a failed stat. The path names the
// thread, since /proc/self would show the main thread's namespace.
ino_t NetworkNamespaceOfThisThread() {
    struct stat status {};
    return stat("/proc/thread-self/ns/net", &status) == 0 ? status.st_ino : 0;
}

class Descriptor {
public:
    explicit Descriptor(int descriptor) : _descriptor(descriptor) {}
    ~Descriptor() {
        if (_descriptor >= 0) {
            close(_descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return _descriptor; }

private:
    int _descriptor;
};

// The route request holds plain sockaddr fields, so the IPv4 address is written into one through a
// sockaddr_in view.
sockaddr IPv4(const char* address) {
    sockaddr result{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&result);
    ipv4->sin_family = AF_INET;
    inet_pton(AF_INET, address, &ipv4->sin_addr);
    return result;
}

std::string SetUpLoopback() {
    const Descriptor control(socket(AF_INET, SOCK_DGRAM, 0));
    if (control.Get() < 0) {
        return Failed("Cannot open a control socket in the private network");
    }
    ifreq interface {};
    std::strncpy(interface.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(control.Get(), SIOCGIFFLAGS, &interface) != 0) {
        return Failed("Cannot read the flags of loopback");
    }
    // SIOCSIFFLAGS replaces the whole set, so the flags just read are kept and these two added.
    interface.ifr_flags = static_cast<short>(interface.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(control.Get(), SIOCSIFFLAGS, &interface) != 0) {
        return Failed("Cannot bring loopback up with multicast");
    }
    rtentry route{};
    route.rt_dst = IPv4("224.0.0.0");
    route.rt_genmask = IPv4("240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(control.Get(), SIOCADDRT, &route) != 0) {
        return Failed("Cannot route multicast to loopback");
    }
    return {};
}

// Multicast must not leave this machine: nothing but loopback may be there to carry it.
std::string CheckOnlyLoopback() {
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) {
        return Failed("Cannot list the network interfaces");
    }
    std::string others;
    for (auto* interface = interfaces; interface->if_index != 0; ++interface) {
        if (std::string(interface->if_name) != "lo") {
            others += std::string(" ") + interface->if_name;
        }
    }
    if_freenameindex(interfaces);
    return others.empty() ? std::string() : "The private network holds other interfaces than loopback:" + others + ".";
}

} // namespace

std::string EnterPrivateNetwork() {
    const ino_t outside = NetworkNamespaceOfThisThread();
    if (unshare(CLONE_NEWNET) != 0) {
        return Failed("Cannot make a private network namespace (this needs to run as root)");
    }
    // An inode that could not be read counts as a failure too, because then the move cannot be
    // proved.
    if (outside == 0 || NetworkNamespaceOfThisThread() == outside) {
        return "The thread did not move into a network namespace of its own.";
    }
    auto failure = SetUpLoopback();
    return failure.empty() ? CheckOnlyLoopback() : failure;
}

std::string RunInPrivateNetwork(const std::function<void()>& body) {
    std::string failure;
    std::exception_ptr thrown;
    // Network namespaces belong to threads: only this thread and those it starts move. What body
    // throws is carried over to the caller: escaping the thread, it would end the whole program.
    std::thread thread([&] {
        failure = EnterPrivateNetwork();
        if (failure.empty()) {
            try {
                body();
            } catch (...) {
                thrown = std::current_exception();
            }
        }
    });
    // After the join, failure and thrown can be read without a lock.
    thread.join();
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    return failure;
}

// ASSERT_EQ needs a function that returns void, and its failure leaves only this function, not the
// caller.
void InPrivateNetwork(const std::function<void()>& body) { ASSERT_EQ(RunInPrivateNetwork(body), ""); }

} // namespace Kor::Testing
