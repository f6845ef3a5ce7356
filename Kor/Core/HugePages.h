#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor {

// Asks the system to back the whole huge pages (2 MiB) inside [data, data + bytes) with huge
// pages as they are first touched. A buffer of tens of megabytes first touched on pages of
// 4 KiB takes a page fault per 4 KiB, which on a virtual machine costs as much as filling the
// buffer several times over. Only advice: where the system grants no huge pages, nothing changes.
void PreferHugePages(void* data, std::size_t bytes);

// The same for the pixels of an image just allocated.
void PreferHugePages(const cv::Mat& image);

// Reserves room for count items, on huge pages where the list's memory is new.
template <typename T>
void ReserveOnHugePages(std::vector<T>& list, std::size_t count) {
    list.reserve(count);
    PreferHugePages(list.data(), list.capacity() * sizeof(T));
}

} // namespace Kor
