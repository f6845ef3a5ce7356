#pragma once

#include <cstddef>
#include <vector>

namespace Kor {

// Asks the system to back the whole 2 MB pages within [data, data + bytes) with huge pages when
// they are touched first. Every first touch of a page costs a fault, and on a virtual machine a
// dear one; a large buffer written once over then takes one fault per 2 MB rather than 512. Pages
// touched already stay as they are. Meant for buffers written all over: a huge page is resident
// as a whole once any of it is touched. A hint only: where the system has no huge pages to give,
// or none at all, nothing changes.
void AdviseHugePages(const void* data, std::size_t bytes);

// Room for size elements in the list, in huge pages where it is new.
template <typename T, typename Allocator>
void ReserveInHugePages(std::vector<T, Allocator>& list, std::size_t size) {
    list.reserve(size);
    AdviseHugePages(list.data(), size * sizeof(T));
}

} // namespace Kor
