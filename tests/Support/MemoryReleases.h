#pragma once

#include <cstdint>

namespace Kor::Testing {

// Counts the times the library hands free heap memory back to the system (malloc_trim), through
// a definition of that call that comes with this helper into every test binary that uses it
// and then passes the call on.
std::int64_t MemoryReleaseCount();

} // namespace Kor::Testing
