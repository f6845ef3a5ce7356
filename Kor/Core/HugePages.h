#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor {

// Asks the system to back the whole huge pages (2 MiB) inside [data, data + bytes) with huge
// pages as they are first touched. Every first touch of a page costs a fault, and on a virtual
// machine a dear one: a buffer of tens of megabytes written once over on pages of 4 KiB takes
// more time in faults than in the writing. Pages already touched stay as they are. Only advice:
// where the system has no huge pages to give, nothing changes.
void PreferHugePages(const void* data, std::size_t bytes);

// The same for the pixels of an image just allocated.
void PreferHugePages(const cv::Mat& image);

// Reserves room for count items, on huge pages where the list's memory is new.
template <typename T, typename Allocator>
void ReserveOnHugePages(std::vector<T, Allocator>& list, std::size_t count) {
    list.reserve(count);
    PreferHugePages(list.data(), list.capacity() * sizeof(T));
}

} // namespace Kor
