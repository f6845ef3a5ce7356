"""Starts sornengine on a temporary workspace with --port 0 and drives it over WebSocket as a
desktop user interface would. Usage: engine_client.py <sornengine program>.
Prints what went wrong and exits with status 1 on the first failed check."""

import asyncio
import io
import json
import os
import signal
import subprocess
import sys
import tempfile
import zipfile

import websockets

sys.dont_write_bytecode = True  # no cache files in the source tree
from lifetime import end_with_parent, ended_with_this_script  # noqa: E402
from patience import PATIENT_SECONDS  # noqa: E402


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class Client:
    """One user-interface connection; numbers its tasks itself."""

    def __init__(self, connection):
        self.connection = connection
        self.index = 0
        # The longest wait for the next frame of a task: a guard against a hung engine, far above
        # what a merge or an import takes on a loaded machine, and well inside CTest's time-out.
        self.seconds = PATIENT_SECONDS

    async def receive(self, task_type):
        """The next frame; a Failure naming the task when none comes in time."""
        try:
            return await asyncio.wait_for(self.connection.recv(), self.seconds)
        except asyncio.TimeoutError:
            raise Failure("no frame of %s within %d s" % (task_type, self.seconds)) from None

    async def call(self, task_type, task_input=None):
        """Sends a task and returns its final report, skipping the "Started" ones."""
        self.index += 1
        task = {"Index": self.index, "Type": task_type}
        if task_input is not None:
            task["Input"] = task_input
        await self.connection.send(json.dumps({"Task": task}))
        while True:
            frame = json.loads(await self.receive(task_type))
            report = frame.get("Task")
            if report is not None and report["Index"] == self.index and report["State"] != "Started":
                return report

    async def call_with_buffers(self, task_type, task_input=None):
        """Sends a task and returns its final report and the buffers sent before it, each as its
        header and its bytes."""
        self.index += 1
        task = {"Index": self.index, "Type": task_type}
        if task_input is not None:
            task["Input"] = task_input
        await self.connection.send(json.dumps({"Task": task}))
        buffers = []
        while True:
            message = await self.receive(task_type)
            if isinstance(message, bytes):
                check(buffers, "binary frame without a buffer header")
                buffers[-1][1].extend(message)
                continue
            frame = json.loads(message)
            if "Buffer" in frame:
                buffers.append((frame["Buffer"], bytearray()))
                continue
            report = frame.get("Task")
            if report is not None and report["Index"] == self.index and report["State"] != "Started":
                return report, buffers

    async def output(self, task_type, task_input=None):
        report = await self.call(task_type, task_input)
        check(report["State"] == "Completed", "%s did not complete: %r" % (task_type, report))
        return report.get("Output")

    async def error(self, task_type, task_input=None):
        report = await self.call(task_type, task_input)
        check(report["State"] == "Failed", "%s did not fail: %r" % (task_type, report))
        return report.get("Error")


async def connect(port):
    return Client(await websockets.connect("ws://127.0.0.1:%d" % port, max_size=None))


async def protocol_and_unknown_tasks(port):
    client = await connect(port)
    info = await client.output("GetProtocolInfo")
    check(info == {"capabilities": ["scanCaptureStreaming"], "version": 1}, "protocol info %r" % (info,))
    for name in ("SetExposure", "PopSettings", "DepthMap"):
        error = await client.error(name)
        check(error == "Task type not found : " + name, "unknown task %s: %r" % (name, error))
    await client.connection.close()


async def projects(port, workspace):
    client = await connect(port)
    check(await client.output("ListProjects") == [], "a new workspace lists projects")
    await make_projects(client, workspace)
    copies = await client.output("CopyProject", {"index": 1, "copyName": "Copy"})
    check(sorted((p["index"], p["name"]) for p in copies) == [(1, "First"), (2, "Second"), (3, "Copy")],
          "copy listed: %r" % (copies,))
    await client.connection.close()


async def make_projects(client, workspace):
    """Creates two projects on disk with the workspace's own file form."""
    for index, name in ((1, "First"), (2, "Second")):
        folder = os.path.join(workspace, "Projects", "Project-%d" % index)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Project-%d.json" % index), "w") as file:
            json.dump({"index": index, "name": name, "groups": {"index": 0, "name": name}}, file)
    listed = await client.output("ListProjects")
    check(sorted((p["index"], p["name"]) for p in listed) == [(1, "First"), (2, "Second")], "listed %r" % (listed,))


async def open_projects(port, workspace):
    first = await connect(port)
    second = await connect(port)
    created = await first.output("NewProject", "Shared")
    index = created["index"]
    check(created["name"] == "Shared", "new project %r" % (created,))
    check(index in [p["index"] for p in await second.output("ListProjects")], "the new project is listed")
    error = await second.error("OpenProject", index)
    check(error == "projectOpenByAnotherUser", "a second connection opened the project: %r" % (error,))

    def children(group):
        # The file form of a group leaves out what is default; a bare root group is null.
        return len(group.get("groups", [])) if group else 0

    root = await first.output("NewGroup", {"parentIndex": 0, "baseName": "Left"})
    check(children(root) == 1, "new group %r" % (root,))
    await first.output("UndoProjectActions", 1)
    check(children(await first.output("ListGroups")) == 0, "undo removes the group")
    await first.output("RedoProjectActions", 1)
    check(children(await first.output("ListGroups")) == 1, "redo adds it again")

    await first.connection.close()
    opened = await second.output("OpenProject", index)
    check(children(opened["groups"]) == 1, "the other connection sees the saved edit: %r" % (opened,))
    remaining = await second.output("RemoveProjects", [index])
    check(index not in [p["index"] for p in remaining], "removed project still listed: %r" % (remaining,))
    check(not os.path.exists(os.path.join(workspace, "Projects", "Project-%d" % index)),
          "the project folder is gone")
    await second.connection.close()


async def settings(port, workspace):
    client = await connect(port)
    listed = await client.output("ListSettings")
    check(listed["turntable"]["scans"]["value"] == 8, "default scans %r" % (listed["turntable"],))
    updated = await client.output("UpdateSettings", {"turntable": {"scans": 1000, "sweep": 90}})
    check(updated["turntable"]["scans"]["value"] == 24 and updated["turntable"]["sweep"]["value"] == 90,
          "clamped update %r" % (updated["turntable"],))
    check(await client.output("PushSettings") is None, "push has no output")
    error = await client.error("UpdateSettings", {"style": {"theme": "Purple"}})
    check(error, "a bad enumeration fails with a message")
    path = os.path.join(workspace, "Settings", "Scanner.json")
    await wait_for(lambda: os.path.exists(path), "the idle pass writes the settings file")
    with open(path) as file:
        check(json.load(file) == {"turntable": {"scans": 24, "sweep": 90}}, "settings file")
    cleared = await client.output("ClearSettings")
    check(cleared["turntable"]["scans"]["value"] == 8, "cleared %r" % (cleared["turntable"],))
    await wait_for(lambda: open(path).read().strip() == "null", "the idle pass writes the defaults")
    await client.connection.close()


async def logs_and_cards(port, workspace):
    client = await connect(port)
    report, buffers = await client.call_with_buffers("ExportLogs")
    check(report["State"] == "Completed", "ExportLogs did not complete: %r" % (report,))
    check(len(buffers) == 1 and buffers[0][0]["Index"] == 0, "one archive in buffer 0: %r" % (buffers,))
    check(buffers[0][0]["Size"] == len(buffers[0][1]), "the archive's size")
    with zipfile.ZipFile(io.BytesIO(bytes(buffers[0][1]))) as archive:
        check(archive.testzip() is None, "the archive's entries are intact")
        names = archive.namelist()
        check(names[:2] == ["Profile/Kernel.txt", "Profile/System.txt"], "profile entries %r" % (names,))
        check(archive.read("Profile/Kernel.txt") == b"kernel: engine test\n", "the kernel log")
        check(any(name.startswith("info.") for name in names), "the engine's own log is archived: %r" % (names,))

    cards = await client.output("SetCalibrationCards", [])
    check(len(cards) == 2 and cards[0] != cards[1], "the default cards: %r" % (cards,))
    error = await client.error("SetCalibrationCards", [[150, cards[0]]])
    check(error == "Cannot set calibration card with index 150. The index is out of range.", "error %r" % (error,))
    stored = await client.output("SetCalibrationCards", [[0, cards[1]]])
    check(stored == [cards[1], cards[1]], "stored cards %r" % (stored,))
    with open(os.path.join(workspace, "Calibration", "Cards.json")) as file:
        check(json.load(file) == stored, "the cards file holds the returned list")
    await client.connection.close()


async def call_with_upload(client, task_type, task_input, payload):
    """Sends a task with its buffer 0 and returns its final report and the names under which
    its progress came."""
    client.index += 1
    task = {"Index": client.index, "Type": task_type, "Input": task_input}
    await client.connection.send(json.dumps({"Task": task}))
    await client.connection.send(json.dumps({"Buffer": {"Index": 0, "Size": len(payload), "Task": task}}))
    await client.connection.send(payload)
    names = set()
    while True:
        frame = json.loads(await client.receive(task_type))
        report = frame.get("Task")
        if report is None or report["Index"] != client.index:
            continue
        names.update(report.get("Progress", {}).keys())
        # Progress reports come on a task of their own, without a state.
        if report.get("State", "Started") != "Started":
            return report, names


async def progress_names(client, task_type, task_input):
    """Runs a task to completion and returns the names under which its progress came."""
    client.index += 1
    await client.connection.send(json.dumps({"Task": {"Index": client.index, "Type": task_type, "Input": task_input}}))
    names = set()
    while True:
        report = json.loads(await client.receive(task_type)).get("Task")
        if report is None or report["Index"] != client.index:
            continue
        check("Input" not in report or "Progress" not in report,
              "a progress report of %s echoed the request" % task_type)
        names.update(report.get("Progress", {}).keys())
        if report.get("State", "Started") != "Started":
            check(report["State"] == "Completed", "%s did not complete: %r" % (task_type, report))
            return names, report.get("Output")


async def scan_operations(port):
    """A project made of other tools' models imported over the wire, then measured, smoothed
    and merged."""
    models = "/usr/share/assimp/models"
    check(os.path.isdir(models), "%s is missing: install assimp-testmodels (scripts/install-dependencies.sh)" % models)
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as packed:
        for name in ("PLY/cube.ply", "STL/sphereWithHole.stl"):
            packed.write(os.path.join(models, name), name)
    client = await connect(port)
    await client.output("NewProject", "Models")
    report, names = await call_with_upload(client, "Import", {"name": "Models"}, archive.getvalue())
    check(report["State"] == "Completed", "Import did not complete: %r" % (report,))
    check(sorted(entry["file"] for entry in report["Output"]["imported"]) == ["PLY/cube.ply", "STL/sphereWithHole.stl"],
          "imported %r" % (report["Output"],))
    check(names == {"Import"}, "import progress names %r" % (names,))

    box = await client.output("BoundingBox", {"selection": {"mode": "all"}, "axisAligned": True})
    check(len(box["transform"]) == 16 and box["transform"][12:] == [0, 0, 0, 1], "box %r" % (box,))
    check(all(box["transform"][5 * i] == box["size"][i] / 2 for i in range(3)), "half sizes on the diagonal %r" % (box,))

    names, _ = await progress_names(client, "Smooth", {"selection": {"mode": "all"}})
    check(names == {"Smooth scans"}, "smooth progress names %r" % (names,))
    names, merged = await progress_names(client, "Merge", {"selection": {"mode": "all"}, "remesh": {}})
    check(names == {"Combine scans", "Remesh"}, "merge progress names %r" % (names,))
    check([mesh["name"] for mesh in merged["meshes"]] == ["Combined", "Remeshed"], "merge %r" % (merged,))
    await client.connection.close()


async def wait_for(condition, text, seconds=PATIENT_SECONDS):
    for _ in range(seconds * 20):
        if condition():
            return
        await asyncio.sleep(0.05)
    raise Failure(text)


async def scenario(port, workspace):
    await protocol_and_unknown_tasks(port)
    await projects(port, workspace)
    await open_projects(port, workspace)
    await settings(port, workspace)
    await logs_and_cards(port, workspace)
    await scan_operations(port)


async def connect_at_once(program, temporary, starts=12):
    """Starts the engine several times at once; each must accept a connection made as soon as
    its port line has been read, without a retry."""

    async def start(number):
        workspace = os.path.join(temporary, "Start-%d" % number)
        engine = await asyncio.create_subprocess_exec(program, "--port", "0", "--workspace", workspace,
                                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                                      preexec_fn=ended_with_this_script())
        try:
            line = (await asyncio.wait_for(engine.stdout.readline(), PATIENT_SECONDS)).decode()
            check(line.startswith("PORT=") and line.endswith("\n"), "port line %r" % (line,))
            client = await connect(int(line[len("PORT="):]))
            check(await client.output("GetProtocolInfo") is not None, "protocol info after start %d" % number)
            await client.connection.close()
        finally:
            try:
                engine.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            status = await asyncio.wait_for(engine.wait(), PATIENT_SECONDS)
        check(status == 0, "exit status of start %d after SIGTERM: %d" % (number, status))

    results = await asyncio.gather(*(start(number) for number in range(starts)), return_exceptions=True)
    failures = [result for result in results if isinstance(result, BaseException)]
    if failures:
        raise Failure("%d of %d starts failed, the first: %r" % (len(failures), starts, failures[0]))


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as temporary:
        workspace = os.path.join(temporary, "Workspace")
        # The system journal stands in for itself: the log export only passes it on.
        tools = os.path.join(temporary, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "journalctl"), "w") as file:
            file.write("#!/bin/sh\necho 'kernel: engine test'\n")
        os.chmod(os.path.join(tools, "journalctl"), 0o755)
        environment = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        engine = subprocess.Popen([program, "--port", "0", "--workspace", workspace], env=environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  preexec_fn=ended_with_this_script())
        try:
            line = engine.stdout.readline()
            check(line.startswith("PORT=") and line.endswith("\n"), "port line %r" % (line,))
            port = int(line[len("PORT="):])
            check(port > 0, "a chosen port, not 0")
            asyncio.run(scenario(port, workspace))
            engine.send_signal(signal.SIGTERM)
            status = engine.wait(PATIENT_SECONDS)
            check(status == 0, "exit status after SIGTERM: %d" % status)
            rest = engine.stdout.read()
            check(rest == "", "nothing but the port line on standard output: %r" % (rest,))
            asyncio.run(connect_at_once(program, temporary))
        except Exception as failure:
            # A bare time-out or OS error can carry no text of its own.
            print("FAILED: %s: %s" % (type(failure).__name__, failure))
            engine.kill()
            engine.wait()
            return 1
    print("Engine scenario passed.")
    return 0


if __name__ == "__main__":
    end_with_parent()
    sys.exit(main())
