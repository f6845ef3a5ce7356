#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace Kor::Measure {

struct LargeArrayFree {
    void operator()(void* items) const;
};

// An array of trivial items, left unset, for the buffers of tens of megabytes that one
// measurement fills and drops again. Such a buffer is asked for on huge pages where the system
// grants them: first touched on pages of 4 KiB, its page faults cost as much as filling it.
template <typename T>
using LargeArray = std::unique_ptr<T[], LargeArrayFree>;

void* AllocateLarge(std::size_t bytes);

template <typename T>
LargeArray<T> MakeLargeArray(std::size_t count) {
    static_assert(std::is_trivial<T>::value, "A large array holds trivial items, left unset.");
    return LargeArray<T>(static_cast<T*>(AllocateLarge(count * sizeof(T))));
}

} // namespace Kor::Measure
