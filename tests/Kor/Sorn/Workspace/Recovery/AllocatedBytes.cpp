#include "AllocatedBytes.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace Kor::Testing {

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> counted{0};

void* Allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        counted.fetch_add(size, std::memory_order_relaxed);
    }
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

AllocatedBytes::AllocatedBytes() {
    counted = 0;
    counting = true;
}

AllocatedBytes::~AllocatedBytes() {
    counting = false;
}

std::uint64_t AllocatedBytes::Count() const {
    return counted.load();
}

} // namespace Kor::Testing

// The replacements keep allocation and release paired on malloc and free, also under the
// sanitizers, which would otherwise pair their own operator delete with this operator new.
void* operator new(std::size_t size) {
    void* memory = Kor::Testing::Allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Kor::Testing::Allocate(size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
