/*
 * Puts an ioctl in front of the C library's for the whole test program. I2C requests go to the
 * installed handler, if there is one, under handlerMutex; everything else is passed on.
 * PlaceholderBus supplies a path under /dev that can be opened meanwhile.
 */
#include "I2CBusDouble.h"

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace Kor::Testing {

namespace {

std::mutex handlerMutex;
// Null while no double exists; read and written only under handlerMutex.
I2CBusDouble::Handler* installed = nullptr;

bool IsI2CRequest(unsigned long request) {
    return request == 0x0701 || request == 0x0702 || request == 0x0706 || request == 0x0707;
}

} // namespace

I2CBusDouble::I2CBusDouble(Handler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    installed = new Handler(std::move(handler));
}

I2CBusDouble::~I2CBusDouble() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    delete installed;
    installed = nullptr;
}

PlaceholderBus::PlaceholderBus() {
    for (int number = 64; number < 256; ++number) {
        const std::string path = "/dev/i2c-" + std::to_string(number);
        // O_EXCL refuses an existing path, so a real bus node is neither opened here nor unlinked
        // later.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (descriptor >= 0) {
            ::close(descriptor);
            m_number = number;
            return;
        }
    }
    throw std::runtime_error("No free /dev/i2c-<n> for a placeholder bus (the tests must run as root).");
}

PlaceholderBus::~PlaceholderBus() { ::unlink(Path().c_str()); }

} // namespace Kor::Testing

extern "C" int ioctl(int descriptor, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    const unsigned long argument = va_arg(arguments, unsigned long);
    va_end(arguments);
    if (Kor::Testing::IsI2CRequest(request)) {
        // Held while the handler runs, so a handler must not issue I2C requests or create or
        // destroy a double: the mutex is not recursive.
        std::lock_guard<std::mutex> lock(Kor::Testing::handlerMutex);
        if (Kor::Testing::installed != nullptr) {
            return (*Kor::Testing::installed)(request, argument);
        }
    }
    // RTLD_NEXT skips this definition and finds the following one; calling ioctl by name would
    // recurse.
    static const auto next = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
    return next(descriptor, request, argument);
}
