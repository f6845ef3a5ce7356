#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace InstantMeshes {

// Memory for the flat arrays of a few million items that every step of the set-up fills and drops
// again. Blocks of 2 MiB and more sit on huge pages where the system grants them: first touched on
// pages of 4 KiB, their page faults cost about as much as filling them.
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* items) noexcept;

// Asks for huge pages for the whole huge pages inside a block that another allocator gave and
// nothing has touched yet. Only advice: without huge pages nothing changes.
void prefer_huge_pages(void* items, std::size_t bytes) noexcept;

// Resizes a matrix or vector (Eigen's or the standard one) and asks for huge pages for its memory
// before anything touches it: sizes(...) are the arguments of its resize.
template <typename Array, typename... Sizes>
void resize_fresh(Array& array, Sizes... sizes) {
    array.resize(sizes...);
    prefer_huge_pages(array.data(), static_cast<std::size_t>(array.size()) * sizeof(*array.data()));
}

// An allocator that leaves items of trivial types unset on resize, for arrays that are written in
// full (often in parallel) before they are read: setting them first would be a serial pass over
// memory that is overwritten anyway.
template <typename T>
struct BufferAllocator {
    using value_type = T;

    BufferAllocator() = default;
    template <typename U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(allocate_buffer(count * sizeof(T))); }
    void deallocate(T* items, std::size_t) noexcept { free_buffer(items); }

    template <typename U>
    void construct(U* item) noexcept {
        ::new (static_cast<void*>(item)) U;
    }
    template <typename U, typename... Args>
    void construct(U* item, Args&&... args) {
        ::new (static_cast<void*>(item)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const BufferAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const BufferAllocator<U>&) const noexcept {
        return false;
    }
};

// A vector whose resize() leaves new items of trivial types unset; assign() and the constructor
// with a value set them as usual.
template <typename T>
using Buffer = std::vector<T, BufferAllocator<T>>;

} // namespace InstantMeshes
