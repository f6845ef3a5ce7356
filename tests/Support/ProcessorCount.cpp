#include "Support/ProcessorCount.h"

#include <atomic>

#include <dlfcn.h>

namespace Kor::Testing {

namespace {

std::atomic<int> chosen{0}; // 0: the real count

} // namespace

ScopedProcessorCount::ScopedProcessorCount(int count) : _previous(chosen.exchange(count)) {}

ScopedProcessorCount::~ScopedProcessorCount() {
    chosen = _previous;
}

} // namespace Kor::Testing

// The C library's count, asked by the C++ library's hardware_concurrency.
extern "C" int get_nprocs() {
    const int count = Kor::Testing::chosen;
    if (count > 0) {
        return count;
    }
    using Real = int (*)();
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "get_nprocs"));
    return real();
}
