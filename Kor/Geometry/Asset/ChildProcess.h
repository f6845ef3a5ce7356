#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Kor::Geometry::Asset {

struct ChildLimits {
    // Processor time the work may use: its own work, which a busy machine does not make longer,
    // so that a small file is not stopped only because others ran.
    std::chrono::seconds time{600};
    // Address space the child may add to what it holds when the work starts; 0 for no limit.
    std::uint64_t memoryBytes = 8ull << 30;
    // Time on the clock, far beyond the processor time: it stops work that waits instead of
    // working (blocked on a read, say), which the processor time never would.
    std::chrono::seconds wallTime{6000};
};

// The limits for parsing a file of that many bytes: the time grows with the size, so that a
// parser stuck on a small file is stopped within seconds of its work; the time on the clock is
// ten times as long.
ChildLimits LimitsForInput(std::uint64_t bytes);

// Runs work in a forked child process, so that a crash, a hang or a runaway allocation in code
// that parses untrusted files cannot take the caller down. Returns when the work returned; a
// Kor::Exception thrown by the work is thrown again here with its message; a crash or an
// overrun becomes a Kor::Exception whose message begins with what. A termination signal to this
// process ends the child at once (as does this process's death) and fails the call, so that the
// program can stop.
//
// The child only runs the work and leaves with _exit: no threads, no logging, no exit handlers.
// glibc keeps malloc usable in the child of a threaded parent, which is all the work may rely on
// besides system calls. ChildWorker (ChildWorker.h) runs work for many requests in one child.
void RunInChild(const std::function<void()>& work, const ChildLimits& limits, const std::string& what);

} // namespace Kor::Geometry::Asset
