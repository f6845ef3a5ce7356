"""Starts a benchmark program on a case that runs for a while with child processes, waits until
it has a child, ends it as a user would, and requires the program and every process it started to
be gone within 10 seconds, and its temporary files with them.

Usage: signal_end_test.py <program> <filter> <how>, where how is "term" (SIGTERM to the program
alone, as a service manager sends it) or "interrupt" (SIGINT to its whole process group, as Ctrl-C
in a terminal sends it). The test is a child subreaper, so that a process the program leaves
behind comes to the test, which waits for it."""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
LIMIT = 10.0
START_LIMIT = 300.0


class Late(Exception):
    pass


def too_late(*_):
    raise Late()


def children(pid):
    listed = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as names:
                listed += [int(name) for name in names.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return listed


def main(program, pattern, how):
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("Cannot become a child subreaper.")
    with tempfile.TemporaryDirectory(prefix="bench-signal-") as folder:
        environment = dict(os.environ, TMPDIR=folder)
        bench = subprocess.Popen([program, "--benchmark_filter=" + pattern], env=environment,
                                 stdout=subprocess.DEVNULL, start_new_session=True)
        # The program has no event to wait on for its first child: look until one shows.
        deadline = time.monotonic() + START_LIMIT
        while not children(bench.pid):
            if bench.poll() is not None:
                sys.exit("%s ended (status %d) before it started a child." % (program, bench.returncode))
            if time.monotonic() > deadline:
                bench.kill()
                sys.exit("%s started no child within %d s." % (program, START_LIMIT))
            time.sleep(0.05)
        sent = time.monotonic()
        if how == "term":
            bench.send_signal(signal.SIGTERM)
            expected = -signal.SIGTERM
        else:
            os.killpg(bench.pid, signal.SIGINT)
            expected = -signal.SIGINT
        # Every process the program started is the test's child by now or once its parent ends:
        # waiting for all of them ends when the last one is gone.
        signal.signal(signal.SIGALRM, too_late)
        signal.setitimer(signal.ITIMER_REAL, LIMIT)
        status = None
        late = False
        while True:
            try:
                pid, code = os.wait()
            except ChildProcessError:
                break
            except Late:
                late = True
                break
            if pid == bench.pid:
                status = -os.WTERMSIG(code) if os.WIFSIGNALED(code) else os.WEXITSTATUS(code)
        signal.setitimer(signal.ITIMER_REAL, 0)
        took = time.monotonic() - sent
        if late:
            os.killpg(bench.pid, signal.SIGKILL)
            left = [line for line in subprocess.run(["ps", "-o", "pid,args", "--ppid", str(os.getpid())],
                                                    capture_output=True, text=True).stdout.splitlines()[1:]
                    if " ps " not in line]
            sys.exit("%s or a process it started was still running %d s after the signal: %s"
                     % (program, LIMIT, "; ".join(left)))
        if status != expected:
            sys.exit("%s ended with status %s, not by the signal (%d)." % (program, status, expected))
        leftover = os.listdir(folder)
        if leftover:
            sys.exit("%s left files in its temporary folder: %s" % (program, ", ".join(leftover)))
        print("%s and its children were gone %.2f s after the signal." % (program, took))


main(sys.argv[1], sys.argv[2], sys.argv[3])
