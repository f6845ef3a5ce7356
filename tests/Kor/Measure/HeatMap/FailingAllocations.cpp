/*
 * Combines one shared flag with a per-thread exemption, which Allocate checks before calling
 * malloc: while armed, other threads get a null pointer.
 */
#include "FailingAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace Kor::Testing {

namespace {

std::atomic<bool> armed{false};
thread_local bool armingThread = false;

bool Fails() { return armed.load(std::memory_order_relaxed) && !armingThread; }

void* Allocate(std::size_t size) {
    if (Fails()) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure.
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

FailingAllocationsOnOtherThreads::FailingAllocationsOnOtherThreads() {
    // Exempt this thread before arming; the destructor undoes both in reverse order.
    armingThread = true;
    armed = true;
}

FailingAllocationsOnOtherThreads::~FailingAllocationsOnOtherThreads() {
    armed = false;
    armingThread = false;
}

} // namespace Kor::Testing

#include "Support/ReplacedOperatorNew.inc"
