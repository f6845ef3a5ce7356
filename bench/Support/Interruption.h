#pragma once

// Ctrl-C and SIGTERM end a benchmark program within seconds, whatever it runs. The library's own
// handlers only note those signals for its servers' loops, which no benchmark looks at, so
// without this a benchmark would run on, and the child processes it started with it.

#include <sys/types.h>

#include <filesystem>
#include <thread>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Bench {

// While it lives, the program's temporary files go into a folder of its own (TMPDIR), and
// SIGINT, SIGTERM, SIGHUP or SIGQUIT end the program: its threads are stopped where they are, its
// child processes are sent SIGTERM and given up to five seconds before SIGKILL, the folder is
// removed, and the program ends by the signal as if it had not handled it.
class Interruption {
public:
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

private:
    void Watch();

    std::filesystem::path m_folder;
    UniqueDescriptor m_signals; // the read end of the handlers' pipe: one byte per signal
    UniqueDescriptor m_signalsWriteEnd;
    std::thread m_watcher;
};

// For a child process that does one side of a benchmark, right after the fork or at the start
// of the program spawned: it ends with the benchmark program (parent: that program's process ID),
// and a termination signal of its own ends it at once. Async-signal-safe.
void EndWithBenchmark(pid_t parent) noexcept;

} // namespace Kor::Bench
