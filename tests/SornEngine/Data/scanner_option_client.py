"""Starts sornengine with --scanner 127.0.0.1 on a workspace, asks it for its scanner status as a
user interface would, stops it with SIGTERM and prints STATUS=<the status as JSON> and
STDERR=<its standard error as a JSON string>.
Usage: scanner_option_client.py <sornengine program> <workspace>."""

import asyncio
import json
import subprocess
import sys

import websockets


async def status(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None) as connection:
        await connection.send(json.dumps({"Task": {"Index": 1, "Type": "GetScannerStatus"}}))
        while True:
            frame = json.loads(await asyncio.wait_for(connection.recv(), 30))
            report = frame.get("Task")
            if report is not None and report.get("State") not in (None, "Started"):
                return report["Output"]


def main():
    program, workspace = sys.argv[1], sys.argv[2]
    engine = subprocess.Popen([program, "--port", "0", "--workspace", workspace, "--scanner", "127.0.0.1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = engine.stdout.readline()
        if not line.startswith("PORT="):
            print("No port line: " + line)
            return 1
        print("STATUS=" + json.dumps(asyncio.run(status(int(line[5:])))))
    finally:
        engine.terminate()
        _, errors = engine.communicate(timeout=60)
    print("STDERR=" + json.dumps(errors))
    return 0


sys.exit(main())
