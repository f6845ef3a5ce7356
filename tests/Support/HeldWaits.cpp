/*
 * Interposes pthread_cond_clockwait and forwards to the system's definition, replacing the
 * deadline for threads that asked for it through a thread-local flag.
 */
#include "Support/HeldWaits.h"

#include <ctime>

#include <dlfcn.h>
#include <pthread.h>

#include "Support/Patience.h"

namespace {

thread_local bool held = false;

using ClockWait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

ClockWait SystemClockWait() {
    // RTLD_NEXT skips the definition in this binary; a call by name would recurse.
    static const auto system = reinterpret_cast<ClockWait>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    return system;
}

} // namespace

namespace Kor::Testing {

void HoldTimedWaitsOfThisThread() {
    held = true;
}

} // namespace Kor::Testing

extern "C" int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                      const timespec* until) {
    if (!held) {
        return SystemClockWait()(condition, mutex, clock, until);
    }
    timespec bound{};
    // The deadline is absolute, so the bound is counted from now on the very clock the wait uses.
    clock_gettime(clock, &bound);
    bound.tv_sec += Kor::Testing::patientTime.count();
    return SystemClockWait()(condition, mutex, clock, &bound);
}
