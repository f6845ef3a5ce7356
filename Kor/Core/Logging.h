#pragma once

namespace Kor::Logging::Internal {

// Verbose level at which the task server logs protocol traffic on this thread; 0 on a new
// thread. Workspace set-up raises it to 1 on its calling thread.
extern thread_local int threadVerbosity;

} // namespace Kor::Logging::Internal
