#include "Kor/Core/Termination.h"

#include <csignal>

namespace Kor::Termination {

std::atomic<std::uint32_t> signal{0};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "The termination mask is written from signal handlers and must be lock-free.");

namespace {

void HangUp(int) { signal.fetch_or(1); }
void Interrupt(int) { signal.fetch_or(2); }
void Quit(int) { signal.fetch_or(4); }
void Terminate(int) { signal.fetch_or(8); }

// Installed during the library's static initialisation, before the program's main runs.
const bool installed = [] {
    std::signal(SIGINT, Interrupt);
    std::signal(SIGTERM, Terminate);
    std::signal(SIGHUP, HangUp);
    std::signal(SIGQUIT, Quit);
    return true;
}();

} // namespace
} // namespace Kor::Termination
