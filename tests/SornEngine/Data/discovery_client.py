"""Starts sornengine as engine_client.py does, sends it "DiscoverScanners" with an input that the
task ignores, and prints one line "DISCOVERY=" followed by the task's output as JSON and the
seconds it took. Usage: discovery_client.py <sornengine program> [--announce]. With --announce,
python3-zeroconf first announces two stand-in scanners, "Bench A" on a.local (127.0.0.2, port
8081) and "Bench B" on b.local (127.0.0.3, port 8082). The task sends multicast DNS:
run this only inside a private network namespace. Prints what went wrong and exits with status 1
on a failed check."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

sys.dont_write_bytecode = True  # no cache files in the source tree
from engine_client import check, connect  # noqa: E402
from lifetime import end_with_parent, ended_with_this_script  # noqa: E402
from patience import PATIENT_SECONDS  # noqa: E402

SERVICE = "_dromi._tcp.local."


@contextmanager
def announced_scanners():
    # Imported here: only the runs that announce need it.
    import socket
    from zeroconf import ServiceInfo, Zeroconf

    zeroconf = Zeroconf(interfaces=["127.0.0.1"])
    scanners = [ServiceInfo(SERVICE, "Bench A." + SERVICE, port=8081, server="a.local.",
                            addresses=[socket.inet_aton("127.0.0.2")]),
                ServiceInfo(SERVICE, "Bench B." + SERVICE, port=8082, server="b.local.",
                            addresses=[socket.inet_aton("127.0.0.3")])]
    try:
        for scanner in scanners:
            zeroconf.register_service(scanner)
        yield
    finally:
        zeroconf.close()


async def discover(port):
    client = await connect(port)
    start = time.monotonic()
    output = await client.output("DiscoverScanners", {"ignored": True})
    seconds = time.monotonic() - start
    await client.connection.close()
    return output, seconds


def main():
    program = sys.argv[1]
    if "--announce" in sys.argv[2:]:
        with announced_scanners():
            return ask(program)
    return ask(program)


def ask(program):
    with tempfile.TemporaryDirectory() as temporary:
        engine = subprocess.Popen([program, "--port", "0", "--workspace", os.path.join(temporary, "Workspace")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  preexec_fn=ended_with_this_script())
        try:
            line = engine.stdout.readline()
            check(line.startswith("PORT=") and line.endswith("\n"), "port line %r" % (line,))
            output, seconds = asyncio.run(discover(int(line[len("PORT="):])))
            engine.send_signal(signal.SIGTERM)
            check(engine.wait(PATIENT_SECONDS) == 0, "the engine did not end cleanly on SIGTERM")
        except Exception as failure:
            print("FAILED:", failure)
            engine.kill()
            engine.wait()
            return 1
    print("DISCOVERY=" + json.dumps({"output": output, "seconds": seconds}, sort_keys=True))
    return 0


if __name__ == "__main__":
    end_with_parent()
    sys.exit(main())
