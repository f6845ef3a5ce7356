#pragma once

#include <cstdint>

namespace Kor::Testing {

// Counts the bytes that operator new hands out on any thread for the life of this object, so that
// a test tells work that grows with the square of a tree's depth (a path built from the top at
// every level) from work that grows with the depth, by counting instead of by the clock. The test
// binary replaces the global operator new for this.
class AllocatedBytes {
public:
    AllocatedBytes();
    ~AllocatedBytes();
    AllocatedBytes(const AllocatedBytes&) = delete;
    AllocatedBytes& operator=(const AllocatedBytes&) = delete;

    std::uint64_t Count() const;
};

} // namespace Kor::Testing
