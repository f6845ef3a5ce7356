#include "Support/ProcessStarts.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Kor::Testing {
namespace {

std::atomic<std::int64_t> starts{0};

} // namespace

std::int64_t ProcessStartCount() {
    return starts.load();
}

bool HasChildProcesses() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child to whoever waits for it.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

} // namespace Kor::Testing

extern "C" pid_t fork() noexcept {
    using Function = pid_t (*)();
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "fork"));
    ++Kor::Testing::starts;
    return next();
}
