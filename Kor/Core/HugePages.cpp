#include "Kor/Core/HugePages.h"

#include <cstdint>

#include <sys/mman.h>

namespace Kor {

namespace {

constexpr std::uintptr_t hugePage = std::uintptr_t{1} << 21;

} // namespace

void PreferHugePages(const void* data, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    if (data == nullptr || bytes < hugePage || begin > UINTPTR_MAX - bytes) {
        return;
    }
    // Only whole huge pages: the advice holds for the mapping, and the memory around the buffer
    // belongs to others.
    const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (begin + bytes) & ~(hugePage - 1);
    if (first < end) {
        // A refusal (a system without huge pages) leaves the memory as it was.
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

void PreferHugePages(const cv::Mat& image) {
    if (!image.empty()) {
        PreferHugePages(image.datastart, static_cast<std::size_t>(image.dataend - image.datastart));
    }
}

} // namespace Kor
