#pragma once

#include <cstdint>
#include <string>

namespace Kor::Testing {

// Failures of the C library's file streams (fwrite, fclose), injected into the library through
// the definitions of those calls that come with this helper into every test binary that uses it.
// Only streams on files whose path contains the chosen part fail, so that logs and the test's
// own files go on as before.
struct StreamFault {
    enum class Call { Write, Close };

    std::string pathPart;
    Call call = Call::Write;
    int error = 0;
    // Writes: the bytes that such files take in all before every further write fails, as a disk
    // that fills up. Closes close the stream, then report the error.
    std::uint64_t room = 0;
};

class ArmedStreamFault {
public:
    explicit ArmedStreamFault(const StreamFault& fault);
    ~ArmedStreamFault();
    ArmedStreamFault(const ArmedStreamFault&) = delete;
    ArmedStreamFault& operator=(const ArmedStreamFault&) = delete;
};

} // namespace Kor::Testing
