#include "TestScanner/SharedPort.h"

#include <atomic>

#include <dlfcn.h>
#include <sys/socket.h>

namespace Kor::Testing {
namespace {

std::atomic<bool> sharing{false};

} // namespace

void SharePorts() {
    sharing = true;
}

} // namespace Kor::Testing

// The server binds its port inside the library, which sets no such option: it is set here, on
// the way to the system's bind.
extern "C" int bind(int descriptor, const sockaddr* address, socklen_t length) noexcept {
    using Function = int (*)(int, const sockaddr*, socklen_t);
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "bind"));
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (Kor::Testing::sharing && getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 &&
        type == SOCK_STREAM) {
        const int on = 1;
        if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            return -1;
        }
    }
    return next(descriptor, address, length);
}
