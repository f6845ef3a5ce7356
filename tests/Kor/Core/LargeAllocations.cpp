/*
 * Keeps a per-thread size limit that the guard object sets and clears, and that Allocate checks
 * before it calls malloc.
 */
#include "LargeAllocations.h"

#include <cstdlib>

namespace Kor::Testing {

namespace {

// No request fails while it is 0.
thread_local std::size_t failingFrom = 0;

void* Allocate(std::size_t size) {
    if (failingFrom != 0 && size >= failingFrom) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure.
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

FailingLargeAllocations::FailingLargeAllocations(std::size_t bytes) {
    failingFrom = bytes;
}

FailingLargeAllocations::~FailingLargeAllocations() {
    failingFrom = 0;
}

} // namespace Kor::Testing

#include "Support/ReplacedOperatorNew.inc"
