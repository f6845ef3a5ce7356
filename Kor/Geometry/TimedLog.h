#pragma once

#include <chrono>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/ScopeTimer.h"

namespace Kor::Geometry {

// One INFO line "<text>[<milliseconds> ms]" for an operation whose text carries results that
// are known only when it finishes. The clock starts at construction (or at Restart).
class TimedLog {
public:
    TimedLog() : m_start(std::chrono::steady_clock::now()) {}

    void Restart() { m_start = std::chrono::steady_clock::now(); }

    template <typename T>
    TimedLog& operator<<(const T& value) {
        m_text << value;
        return *this;
    }

    void Write() { LOG(INFO) << m_text.str() << "[" << ElapsedMilliseconds(m_start) << " ms]"; }

private:
    std::chrono::steady_clock::time_point m_start;
    std::ostringstream m_text;
};

} // namespace Kor::Geometry
