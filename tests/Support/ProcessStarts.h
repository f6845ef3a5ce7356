#pragma once

#include <cstdint>

namespace Kor::Testing {

// Counts the processes that this process starts with fork, through a definition of that call
// that comes with this helper into every test binary that uses it and then passes the call on.
std::int64_t ProcessStartCount();

// Whether this process has a child that it has not waited for, alive or ended.
bool HasChildProcesses();

} // namespace Kor::Testing
