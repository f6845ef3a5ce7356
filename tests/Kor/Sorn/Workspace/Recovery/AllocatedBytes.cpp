/*
 * Adds up the sizes asked of Allocate, on all threads, in one shared counter that a new
 * AllocatedBytes resets, so two must not overlap.
 */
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
    // malloc(0) may return null, so an empty request gets one byte.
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

#include "Support/ReplacedOperatorNew.inc"
