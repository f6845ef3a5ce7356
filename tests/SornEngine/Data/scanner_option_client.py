"""Starts sornengine with --scanner 127.0.0.1 on a workspace, asks it for its scanner status as a
user interface would, stops it with SIGTERM and prints STATUS=<the status as JSON> and
STDERR=<its standard error as a JSON string>. The engine links beside serving: unless "at-once"
follows, the status is asked again when the engine tells of the link's outcome.
Usage: scanner_option_client.py <sornengine program> <workspace> [at-once]."""

import asyncio
import json
import subprocess
import sys

import websockets

sys.dont_write_bytecode = True  # no cache files in the source tree
from lifetime import end_with_parent, ended_with_this_script  # noqa: E402


async def ask_status(connection, index):
    await connection.send(json.dumps({"Task": {"Index": index, "Type": "GetScannerStatus"}}))
    told = False
    while True:
        frame = json.loads(await asyncio.wait_for(connection.recv(), 30))
        told = told or "ScannerStatus" in (frame.get("Message") or {})
        report = frame.get("Task")
        if report is not None and report.get("State") not in (None, "Started"):
            return report["Output"], told


def settled(status):
    return status.get("connected") or "error" in status


async def status(port, at_once):
    async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None) as connection:
        answer, told = await ask_status(connection, 1)
        if at_once or settled(answer):
            return answer
        # Still linking: the engine tells every interface when the link is up or has failed.
        while not told:
            frame = json.loads(await asyncio.wait_for(connection.recv(), 120))
            told = "ScannerStatus" in (frame.get("Message") or {})
        answer, _ = await ask_status(connection, 2)
        return answer


def main():
    program, workspace = sys.argv[1], sys.argv[2]
    at_once = sys.argv[3:] == ["at-once"]
    engine = subprocess.Popen([program, "--port", "0", "--workspace", workspace, "--scanner", "127.0.0.1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=ended_with_this_script())
    try:
        line = engine.stdout.readline()
        if not line.startswith("PORT="):
            print("No port line: " + line)
            return 1
        print("STATUS=" + json.dumps(asyncio.run(status(int(line[5:]), at_once))))
    finally:
        engine.terminate()
        _, errors = engine.communicate(timeout=60)
    print("STDERR=" + json.dumps(errors))
    return 0


end_with_parent()
sys.exit(main())
