#pragma once

#include <chrono>
#include <string>

namespace Kor::Testing {

// The bound of a wait that must succeed: a child's time limit, a wait for a frame, a reply, a
// port or a process's end. No loaded machine, sanitizer build or not, comes near it, so only a
// real hang fails such a wait; it still fails well within CTest's time-out of an entry. Waits
// that must run out (a child that must be stopped for its time, a silence) keep short bounds of
// their own.
constexpr int patientMilliseconds = 300000;
constexpr std::chrono::seconds patientTime{patientMilliseconds / 1000};

// The bound as timeout(1) takes it, for outside programs that a test runs and that must end.
inline std::string PatientTimeout() {
    return std::to_string(patientTime.count());
}

} // namespace Kor::Testing
