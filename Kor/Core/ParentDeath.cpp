/*
 * Asks the kernel for the death signal first and checks the parent afterwards, so a parent ending
 * in between is still noticed.
 */
#include "Kor/Core/ParentDeath.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace Kor {

void EndWithParent(pid_t parent, int exitStatus) noexcept {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(exitStatus);
    }
}

} // namespace Kor
