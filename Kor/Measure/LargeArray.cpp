#include "Kor/Measure/LargeArray.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace Kor::Measure {

namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

} // namespace

void LargeArrayFree::operator()(void* items) const {
    std::free(items);
}

void* AllocateLarge(std::size_t bytes) {
    if (bytes < hugePage) {
        void* items = std::malloc(bytes > 0 ? bytes : 1);
        if (items == nullptr) {
            throw std::bad_alloc();
        }
        return items;
    }
    // Whole huge pages, so that the advice covers every page of the buffer. Without it the
    // buffer still works, on small pages.
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* items = nullptr;
    if (posix_memalign(&items, hugePage, rounded) != 0) {
        throw std::bad_alloc();
    }
    madvise(items, rounded, MADV_HUGEPAGE);
    return items;
}

} // namespace Kor::Measure
