"""Starts sornengine with --scanner 127.0.0.1 on a workspace, asks it for its scanner status as a
user interface would, stops it with SIGTERM and prints STATUS=<the status as JSON> and
STDERR=<its standard error as a JSON string>. The engine links beside serving: unless "at-once"
follows, the status is asked again once the link is up, which the engine tells every interface,
or has failed, which it reports on standard error.
Usage: scanner_option_client.py <sornengine program> <workspace> [at-once]."""

import asyncio
import json
import subprocess
import sys
import threading

import websockets

sys.dont_write_bytecode = True  # no cache files in the source tree
from lifetime import end_with_parent, ended_with_this_script  # noqa: E402
from patience import PATIENT_SECONDS  # noqa: E402

FAILED_LINK = "Could not connect to scanner "


class StandardError:
    """The engine's standard error, read as it comes, so that the engine never waits on a full
    pipe and its line on a failed start-up link is heard when it is written."""

    def __init__(self, stream):
        self._lines = []
        self._lock = threading.Lock()
        self._failed = False
        self._listeners = []
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self._lines.append(line)
                if self._failed or not line.startswith(FAILED_LINK):
                    continue
                self._failed = True
                listeners, self._listeners = self._listeners, []
            for listener in listeners:
                listener()

    async def link_failed(self):
        """Returns once the engine has written that its start-up link failed."""
        loop = asyncio.get_running_loop()
        heard = loop.create_future()

        def tell():
            try:
                loop.call_soon_threadsafe(lambda: heard.done() or heard.set_result(None))
            except RuntimeError:  # the loop is gone: nobody waits any more
                pass

        with self._lock:
            if self._failed:
                return
            self._listeners.append(tell)
        try:
            await heard
        finally:
            with self._lock:
                if tell in self._listeners:
                    self._listeners.remove(tell)

    def text(self):
        """Everything written, once the engine has closed its standard error."""
        self._reader.join(60)
        with self._lock:
            return "".join(self._lines)


async def ask_status(connection, index):
    await connection.send(json.dumps({"Task": {"Index": index, "Type": "GetScannerStatus"}}))
    while True:
        frame = json.loads(await asyncio.wait_for(connection.recv(), PATIENT_SECONDS))
        report = frame.get("Task")
        if report is not None and report.get("State") not in (None, "Started"):
            return report["Output"]


async def told_linked(connection):
    """Returns once the engine tells its interfaces that a scanner is linked."""
    while True:
        frame = json.loads(await connection.recv())
        status = (frame.get("Message") or {}).get("ScannerStatus")
        if isinstance(status, dict) and status.get("connected"):
            return


async def first_of(*waits):
    tasks = [asyncio.ensure_future(wait) for wait in waits]
    try:
        await asyncio.wait_for(asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED), PATIENT_SECONDS)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    for task in tasks:
        if task.done() and not task.cancelled() and task.exception() is not None:
            raise task.exception()


async def status(port, at_once, errors):
    async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None) as connection:
        answer = await ask_status(connection, 1)
        if at_once or answer.get("connected"):
            return answer
        # Not linked yet: the link is still being made, or it failed, maybe before this interface came.
        await first_of(told_linked(connection), errors.link_failed())
        return await ask_status(connection, 2)


def main():
    program, workspace = sys.argv[1], sys.argv[2]
    at_once = sys.argv[3:] == ["at-once"]
    engine = subprocess.Popen([program, "--port", "0", "--workspace", workspace, "--scanner", "127.0.0.1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=ended_with_this_script())
    errors = StandardError(engine.stderr)
    try:
        line = engine.stdout.readline()
        if not line.startswith("PORT="):
            print("No port line: " + line)
            return 1
        print("STATUS=" + json.dumps(asyncio.run(status(int(line[5:]), at_once, errors))))
    finally:
        engine.terminate()
        engine.wait(timeout=PATIENT_SECONDS)
        engine.stdout.close()
    print("STDERR=" + json.dumps(errors.text()))
    return 0


end_with_parent()
sys.exit(main())
