#include "Support/FolderTimes.h"

#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

namespace Kor::Testing {

void AwaitLaterFolderTime(const std::string& folder) {
    struct statx status {};
    if (statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
        (status.stx_mask & STATX_BTIME) == 0) {
        return;
    }
    const auto& made = status.stx_btime;
    // The coarse clock is the one that stamps files, or lags behind the one that does.
    for (timespec now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0;) {
        if (now.tv_sec > made.tv_sec || (now.tv_sec == made.tv_sec && now.tv_nsec > made.tv_nsec)) {
            return;
        }
        sched_yield();
    }
}

} // namespace Kor::Testing
