/*
 * Replaces pthread_create for the whole test binary: a flag that the guard object sets and clears
 * decides whether a start fails or goes on to the real function.
 */
#include "Support/ThreadStarts.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace Kor::Testing {
namespace {

std::atomic<bool> refusing{false};

} // namespace

RefusedThreadStarts::RefusedThreadStarts() {
    refusing = true;
}

RefusedThreadStarts::~RefusedThreadStarts() {
    refusing = false;
}

} // namespace Kor::Testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
    using Function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition that follows this one in the search order; calling
    // pthread_create by name would recurse.
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "pthread_create"));
    if (Kor::Testing::refusing) {
        return EAGAIN;
    }
    return next(thread, attributes, start, argument);
}
