"""Starts sornengine on a prepared workspace and sends it hostile requests, one row of ROWS each.
Every request must get its final report as the row expects; afterwards the listings still
answer, nothing outside the workspace has changed, and the engine's memory and log directory
stay under their bounds. Usage: hostile_requests.py <sornengine program> [peak memory bound in MiB].
Prints what went wrong and exits with status 1 on the first failed check."""

import asyncio
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache files in the source tree
from engine_client import Failure, check, connect  # noqa: E402
from lifetime import end_with_parent, ended_with_this_script  # noqa: E402
from patience import PATIENT_SECONDS  # noqa: E402

MEBIBYTE = 1 << 20
# Peak resident memory of the engine over the whole run, unless the caller gives another bound
# (the sanitizer build does, see EngineTest.cpp).
RSS_LIMIT = 1024 * MEBIBYTE
# The engine trims its logs to 32 MiB while it runs; a few MiB more may be logged between trims.
LOG_LIMIT = 40 * MEBIBYTE
# A process number above every possible one: the writer of the planted temporary has ended.
ENDED_WRITER = 2147483647

NAME_TOO_LONG = "name is too long"
BAD_COLOUR = "The colour is not valid."
NOT_READABLE = "Cannot read from "
NOT_IN_WORKSPACE = "It is not in the workspace."

# One hostile request: a task type and its input, sent after `noise` frames of 4 KB that are no
# task, and what its final report must hold: the state and a part of the error when it failed.
Row = collections.namedtuple("Row", "name type input state error noise", defaults=(None, 0))

ROWS = [
    Row("long name for the open project", "SetProject", {"name": "n" * 300}, "Failed", NAME_TOO_LONG),
    Row("long name for a closed project", "SetProject", {"index": 1, "name": "n" * 1000000}, "Failed", NAME_TOO_LONG),
    Row("long name for a project copy", "CopyProject", {"index": 1, "copyName": "n" * 1000}, "Failed", NAME_TOO_LONG),
    Row("10 MB group name", "SetGroup", {"index": 1, "name": "n" * 10000000}, "Failed", NAME_TOO_LONG),
    Row("long base name of a new group", "NewGroup", {"baseName": "n" * 256}, "Failed", NAME_TOO_LONG),
    Row("2M-value colour on the root", "SetGroup", {"index": 0, "color": [0.5] * 2000000}, "Failed", BAD_COLOUR),
    Row("colour out of range", "NewGroup", {"color": [2, 0, 0, 1]}, "Failed", BAD_COLOUR),
    Row("colour of 3 values", "SetGroup", {"index": 1, "color": [1, 0, 0]}, "Failed", BAD_COLOUR),
    Row("removing 300,000 unknown groups", "RemoveGroups", list(range(1000, 301000)), "Completed"),
    # After the rows that edit the open project: a failed create closes it.
    Row("17 MB project name", "NewProject", "n" * 17000000, "Failed", NAME_TOO_LONG),
    Row("opening project 0", "OpenProject", 0, "Failed", NOT_READABLE),
    Row("opening project -1", "OpenProject", -1, "Failed", NOT_READABLE),
    Row("opening a project folder that is a link", "OpenProject", 7, "Failed", "is a symbolic link"),
    Row("a listing after 12,000 frames that are no task", "ListProjects", None, "Completed", noise=12000),
    Row("2M-entry frequency list", "UpdateSettings",
        {"advanced": {"capture": {"horizontalFrequencies": [3] * 2000000, "verticalFrequencies": [3]}}},
        "Failed", "at most 1024 are allowed"),
    Row("1 MB tutorial page name", "UpdateSettings", {"tutorials": {"viewed": {"pages": ["p" * MEBIBYTE]}}},
        "Failed", "at most 256 are allowed"),
    Row("a report that cannot be sent whole", "T" * 16000000, None, "Failed", "Task type not found"),
    Row("downloading a file beside the workspace", "DownloadFile", "../Outside/temporary/letter.txt", "Failed",
        NOT_IN_WORKSPACE),
    Row("downloading a file through a link out", "DownloadFile", "/Temporary/letter.txt", "Failed",
        "is a symbolic link, which is never followed."),
    Row("downloading a project through a linked temporary folder", "DownloadProject", 1, "Failed",
        "is a symbolic link"),
    Row("scan data of an unknown buffer", "TestScanData", {"index": 1, "buffers": ["Everything"]}, "Failed",
        "Invalid enum value"),
    Row("scan data of test scan -1", "TestScanData", {"index": -1}, "Failed", "Scan--1.ply"),
]


def tree(folder):
    """Every file below the folder with its bytes, links as their targets."""
    files = {}
    for directory, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                files[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as file:
                    files[path] = file.read()
    return files


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def prepare(workspace, outside):
    """A workspace with one project, a temporary file that a killed save left behind, and links
    out of the workspace where a folder of its own belongs."""
    project = os.path.join(workspace, "Projects", "Project-1")
    write(os.path.join(project, "Project-1.json"), json.dumps({"index": 1, "name": "First"}))
    os.makedirs(os.path.join(project, "Scans"))
    stale = os.path.join(project, ".Project-1.json.tmp-%d-0-1" % ENDED_WRITER)
    write(stale, "x" * MEBIBYTE)
    write(os.path.join(outside, "temporary", "letter.txt"), "mine")
    write(os.path.join(outside, "project", "Project-7.json"), json.dumps({"index": 7, "name": "Outside"}))
    os.symlink(os.path.join(outside, "temporary"), os.path.join(workspace, "Temporary"))
    os.symlink(os.path.join(outside, "project"), os.path.join(workspace, "Projects", "Project-7"))
    return stale


async def send_row(client, row):
    for _ in range(row.noise):
        await client.connection.send(json.dumps({"Noise": "x" * 4000}))
    report = await client.call(row.type, row.input)
    check(report["State"] == row.state, "%s: %s, not %s: %.300r" % (row.name, report["State"], row.state, report))
    if row.error is not None:
        check(row.error in report.get("Error", ""), "%s: error %.300r" % (row.name, report.get("Error")))


async def scenario(port, workspace):
    client = await connect(port)
        # The open project that the rows edit, with group 1.
    created = await client.output("NewProject", "Hostile")
    await client.output("NewGroup")
    for row in ROWS:
        await send_row(client, row)
    await client.connection.close()

    # Listings answer on a new connection and show only the projects of the workspace itself.
    other = await connect(port)
    listed = await other.output("ListProjects")
    expected = [(1, "First"), (created["index"], "Hostile")]
    check(sorted((p["index"], p["name"]) for p in listed) == expected, "listed %r" % (listed,))
    first = [p for p in listed if p["index"] == 1][0]
    size = os.path.getsize(os.path.join(workspace, "Projects", "Project-1", "Project-1.json"))
    check(first["size"] == size, "project 1 listed with %d bytes, not %d" % (first["size"], size))
    # A record of a change of any project may lie behind the linked temporary area: none opens,
    # and the project that the rows edited is read from its file.
    refused = await other.error("OpenProject", created["index"])
    check("Temporary is a symbolic link" in refused, "reopening the new project: %r" % (refused,))
    name = "Project-%d" % created["index"]
    with open(os.path.join(workspace, "Projects", name, name + ".json")) as file:
        edited = json.load(file)
    check(len(edited["groups"].get("groups", [])) == 1, "the edited project's groups %r" % (edited,))
    await other.output("ListSettings")
    await other.connection.close()


def peak_memory(process):
    with open("/proc/%d/status" % process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise Failure("no peak memory in /proc/%d/status" % process.pid)


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, name)) and not os.path.islink(os.path.join(folder, name)))


def main():
    program = sys.argv[1]
    rss_limit = int(sys.argv[2]) * MEBIBYTE if len(sys.argv) > 2 else RSS_LIMIT
    with tempfile.TemporaryDirectory() as temporary:
        workspace = os.path.join(temporary, "Workspace")
        outside = os.path.join(temporary, "Outside")
        stale = prepare(workspace, outside)
        outside_before = tree(outside)
        engine = subprocess.Popen([program, "--port", "0", "--workspace", workspace],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  preexec_fn=ended_with_this_script())
        try:
            line = engine.stdout.readline()
            check(line.startswith("PORT="), "port line %r" % (line,))
            check(not os.path.exists(stale), "the temporary file of an ended save is removed at start-up")
            asyncio.run(scenario(int(line[len("PORT="):]), workspace))
            memory = peak_memory(engine)
            check(memory < rss_limit, "peak memory %.1f MiB" % (memory / MEBIBYTE))
            logs = folder_size(os.path.join(workspace, "Logs"))
            check(logs < LOG_LIMIT, "log folder %.1f MiB" % (logs / MEBIBYTE))
            engine.send_signal(signal.SIGTERM)
            check(engine.wait(PATIENT_SECONDS) == 0, "exit status after SIGTERM")
            check(tree(outside) == outside_before, "files outside the workspace changed")
            check(os.path.islink(os.path.join(workspace, "Temporary")), "the link is left where it was")
        except Exception as failure:
            print("FAILED:", failure)
            engine.kill()
            engine.wait()
            return 1
        print("Peak memory %.1f MiB, log folder %.1f MiB." % (memory / MEBIBYTE, logs / MEBIBYTE))
    print("Hostile requests passed.")
    return 0


if __name__ == "__main__":
    end_with_parent()
    sys.exit(main())
