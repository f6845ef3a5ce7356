#pragma once

#include <cstddef>

namespace Kor::Testing {

// Makes every allocation with operator new of at least the given bytes fail with std::bad_alloc
// on the thread that made this object, for its life, as a machine whose memory runs out fails
// the largest requests first. The test binary replaces the global operator new for this.
class FailingLargeAllocations {
public:
    explicit FailingLargeAllocations(std::size_t bytes);
    ~FailingLargeAllocations();
    FailingLargeAllocations(const FailingLargeAllocations&) = delete;
    FailingLargeAllocations& operator=(const FailingLargeAllocations&) = delete;
};

} // namespace Kor::Testing
