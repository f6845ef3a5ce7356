#include "Kor/Geometry/Asset/ChildProcess.h"

#include <algorithm>

#include "Kor/Geometry/Asset/ChildWorker.h"

namespace Kor::Geometry::Asset {
namespace {

// The parsers read well over ten mebibytes a second on one core; allowing one a second leaves
// room for sanitizer builds. The base covers starting the child and trying the file as each
// format, and the cap keeps the bound that held before for huge files.
constexpr std::chrono::seconds baseTime{10};
constexpr std::uint64_t bytesPerSecond = 1 << 20;
constexpr std::chrono::seconds longestTime{600};
// A child that works gets its share of a processor even on a machine loaded many times over; one
// that takes ten times its processor time on the clock is waiting for something that may never come.
constexpr int wallTimeFactor = 10;

} // namespace

ChildLimits LimitsForInput(std::uint64_t bytes) {
    ChildLimits limits;
    const auto seconds = baseTime.count() + static_cast<std::chrono::seconds::rep>(bytes / bytesPerSecond);
    limits.time = std::chrono::seconds(std::min(seconds, longestTime.count()));
    limits.wallTime = limits.time * wallTimeFactor;
    return limits;
}

void RunInChild(const std::function<void()>& work, const ChildLimits& limits, const std::string& what) {
    ChildWorker child([&work](const std::string&) {
        work();
        return std::string();
    });
    child.Run({}, limits, what);
}

} // namespace Kor::Geometry::Asset
