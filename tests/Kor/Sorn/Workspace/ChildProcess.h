#pragma once

#include <cstdint>
#include <functional>

namespace Kor::Testing {

// Runs the action in a forked child and returns its exit status: 0 when it returned without a
// test failure, 1 after a failure, 2 after an exception. For tests that change process-wide
// state (logging) or that must be killed half-way.
int RunInChild(const std::function<void()>& action);

// Makes writes beyond the size fail with EFBIG in this process, as a full disk would.
void LimitFileSize(std::uint64_t bytes);

} // namespace Kor::Testing
