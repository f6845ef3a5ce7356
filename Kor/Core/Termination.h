#pragma once

#include <atomic>
#include <cstdint>

namespace Kor::Termination {

// Termination signals received by the process: SIGHUP 1, SIGINT 2, SIGQUIT 4, SIGTERM 8.
// Set by the library's handlers, installed when the library loads; never cleared. Any bit set
// means "stop": long tasks and the task server's loops poll it.
extern std::atomic<std::uint32_t> signal;

} // namespace Kor::Termination
