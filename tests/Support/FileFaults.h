#pragma once

#include <cstdint>
#include <string>

namespace Kor::Testing {

// Failures of the file-system calls that commit files (rename, renameat2, fsync), injected into
// the library through the definitions of those calls that come with this helper into every test
// binary that uses it. While armed, every such call is counted, and the call with the chosen
// number fails with EIO, or kills the process there as a crash or a power cut would.
struct FileFaults {
    enum class Fault { Error, Kill };
    // Counts from zero; the call numbered failAt fails (none for a negative number).
    static void Arm(std::int64_t failAt, Fault fault = Fault::Error);
    static void Disarm();
    // Calls counted since Arm.
    static std::int64_t Count();
    // Makes renameat2 report that the file system has neither an atomic exchange nor a rename
    // that refuses to replace, as some do.
    static void SetExchangeUnsupported(bool unsupported);

    // Makes the next rename whose target path ends with the suffix wait, on its thread, until
    // Release; other renames go on. For tests that must act while a step is known to be
    // under way.
    static void HoldRenameTo(const std::string& targetSuffix);
    // True once a rename waits; false after the time-out.
    static bool WaitUntilHeld(int timeoutMilliseconds);
    static void Release();
};

// Arms the faults for one scope and disarms them at its end.
class ArmedFileFaults {
public:
    explicit ArmedFileFaults(std::int64_t failAt) { FileFaults::Arm(failAt); }
    ~ArmedFileFaults() { FileFaults::Disarm(); }
    ArmedFileFaults(const ArmedFileFaults&) = delete;
    ArmedFileFaults& operator=(const ArmedFileFaults&) = delete;
};

} // namespace Kor::Testing
