#pragma once

#include <sys/types.h>

namespace Kor {

// For a child right after fork: the system kills the child with SIGKILL once its parent has
// ended, however it ended, so that nothing the child does (writing into a workspace, say)
// outlives the program that started it; the binding holds across exec of any program that is not
// set-user-ID or set-group-ID. A child whose parent ended before the binding, which the parent's
// process ID taken before the fork tells, leaves at once with the exit status given.
//
// The system sends the signal when the thread that forked ends, not only with the whole
// process: the child must not outlive that thread, e.g. the thread waits for the child's end.
// Async-signal-safe.
void EndWithParent(pid_t parent, int exitStatus) noexcept;

} // namespace Kor
