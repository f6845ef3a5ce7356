#include "Kor/Core/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace Kor {

namespace {

constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;

} // namespace

void PreferHugePages(void* data, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + hugePage - 1) / hugePage * hugePage;
    const std::uintptr_t end = (begin + bytes) / hugePage * hugePage;
    if (first < end) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

void PreferHugePages(const cv::Mat& image) {
    if (!image.empty()) {
        PreferHugePages(const_cast<uchar*>(image.datastart), static_cast<std::size_t>(image.dataend - image.datastart));
    }
}

} // namespace Kor
