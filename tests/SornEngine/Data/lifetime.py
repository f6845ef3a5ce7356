"""Binds processes to their parents: a test binary that aborts or is killed runs no clean-up, and
an engine left behind would hold its port and workspace against the tests after it."""

import ctypes
import os
import signal

_SET_PARENT_DEATH_SIGNAL = 1  # PR_SET_PDEATHSIG


def end_with_parent():
    """Has the kernel kill the calling process when its parent ends. A script calls it first, so
    that it ends with the test that runs it."""
    if ctypes.CDLL(None, use_errno=True).prctl(_SET_PARENT_DEATH_SIGNAL, signal.SIGKILL) != 0:
        raise OSError(ctypes.get_errno(), "Cannot bind the process to its parent.")


def ended_with_this_script():
    """A preexec_fn for the programs this script starts: each ends with the script. One whose
    script was gone before the binding ends itself."""
    script = os.getpid()

    def bind():
        end_with_parent()
        if os.getppid() != script:
            os._exit(1)

    return bind
