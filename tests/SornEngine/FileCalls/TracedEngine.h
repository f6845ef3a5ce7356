#pragma once

#include <memory>
#include <string>

#include "Support/PortProgram.h"

namespace Kor::Testing {

// sornengine on a workspace, run under strace, which records every call of the engine and of
// the processes it starts that names a path (with the folders of descriptors and the time of each
// call) into the trace file. The engine is bound to the tracer's life, so that neither outlives
// the test.
class TracedEngine {
public:
    TracedEngine(const std::string& workspace, const std::string& trace);
    int Port() const { return m_program->Port(); }
    // Ends the engine as a user does (SIGTERM) and returns once the tracer has written its last
    // record and ended; false when that took longer than any sound end would.
    bool Stop();

private:
    std::unique_ptr<PortProgram> m_program;
};

} // namespace Kor::Testing
