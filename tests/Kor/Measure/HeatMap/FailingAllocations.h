#pragma once

namespace Kor::Testing {

// Makes every allocation with operator new fail with std::bad_alloc on every thread but the one
// that armed it, for the life of this object: the worker threads of a kernel then fail while
// their caller goes on. The test binary replaces the global operator new for this.
class FailingAllocationsOnOtherThreads {
public:
    FailingAllocationsOnOtherThreads();
    ~FailingAllocationsOnOtherThreads();
    FailingAllocationsOnOtherThreads(const FailingAllocationsOnOtherThreads&) = delete;
    FailingAllocationsOnOtherThreads& operator=(const FailingAllocationsOnOtherThreads&) = delete;
};

} // namespace Kor::Testing
