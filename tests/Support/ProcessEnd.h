#pragma once

#include <string>

#include <sys/types.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Testing {

// Whether the process ends (or has ended) within the time; the wait is on the kernel's word of
// its end (a process descriptor), not on polling. A process still running then is killed, so
// that the test does not leave it behind either.
bool EndsWithin(pid_t process, int timeoutMilliseconds);

// A FIFO on which programs that a test starts, or their children, announce themselves with one
// line each (a process id, say), written as `echo $$ > <path>`. Made and opened for reading
// before any writer: the lines wait here until read.
class Announcements {
public:
    explicit Announcements(std::string path);
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;

    const std::string& Path() const { return m_path; }
    // The next line, without its end; throws std::runtime_error when none came within the time.
    std::string Next(int timeoutMilliseconds);

private:
    std::string m_path;
    UniqueDescriptor m_reader;
    UniqueDescriptor m_writer;
    std::string m_received;
};

} // namespace Kor::Testing
