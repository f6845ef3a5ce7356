#include "Buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace InstantMeshes {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

} // namespace

void* allocate_buffer(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* items = std::malloc(bytes > 0 ? bytes : 1);
        if (items == nullptr) {
            throw std::bad_alloc();
        }
        return items;
    }
    // Whole huge pages, so that the advice covers every page of the block. Without it the block
    // still works, on small pages.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* items = nullptr;
    if (posix_memalign(&items, kHugePage, rounded) != 0) {
        throw std::bad_alloc();
    }
    madvise(items, rounded, MADV_HUGEPAGE);
    return items;
}

void free_buffer(void* items) noexcept {
    std::free(items);
}

void prefer_huge_pages(void* items, std::size_t bytes) noexcept {
    const auto first = reinterpret_cast<std::uintptr_t>(items);
    const std::uintptr_t begin = (first + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t end = (first + bytes) / kHugePage * kHugePage;
    if (begin < end) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

} // namespace InstantMeshes
