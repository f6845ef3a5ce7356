/*
 * Puts its own tcsetattr in front of the C library's: it notes the settings under a mutex and
 * passes the call on. Tests clear the note before the call of interest and read it afterwards.
 */
#include "LineSettingsRecord.h"

#include <mutex>

#include <dlfcn.h>

namespace Kor::Testing {

namespace {
std::mutex recordMutex;
std::optional<termios> lastApplied;
} // namespace

std::optional<termios> LastAppliedLineSettings() {
    std::lock_guard<std::mutex> lock(recordMutex);
    return lastApplied;
}

void ForgetAppliedLineSettings() {
    std::lock_guard<std::mutex> lock(recordMutex);
    lastApplied.reset();
}

} // namespace Kor::Testing

extern "C" int tcsetattr(int descriptor, int action, const struct termios* settings) {
    // RTLD_NEXT looks behind this definition; an ordinary lookup could find this function again
    // and recurse without end.
    static const auto next = reinterpret_cast<int (*)(int, int, const struct termios*)>(dlsym(RTLD_NEXT, "tcsetattr"));
    {
        std::lock_guard<std::mutex> lock(Kor::Testing::recordMutex);
        // Noted before the call, so a request that then fails is kept as well.
        Kor::Testing::lastApplied = *settings;
    }
    return next(descriptor, action, settings);
}
