/*
 * Defines malloc_trim ahead of the C library's, counts each call in an atomic that
 * MemoryReleaseCount reads, and hands the call on to the next definition.
 */
#include "MemoryReleases.h"

#include <atomic>
#include <cstddef>

#include <dlfcn.h>
#include <malloc.h>

namespace Kor::Testing {
namespace {

std::atomic<std::int64_t> releases{0};

} // namespace

std::int64_t MemoryReleaseCount() {
    return releases.load();
}

} // namespace Kor::Testing

extern "C" int malloc_trim(std::size_t pad) noexcept {
    using Function = int (*)(std::size_t);
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "malloc_trim"));
    ++Kor::Testing::releases;
    return next(pad);
}
