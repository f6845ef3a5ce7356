"""Drives a task server with Python's websockets, the same way the task client benchmark does:
sequential Echo tasks (latency percentiles), pipelined Echo tasks (rate) and a 1 GiB buffer
round trip through "EchoBuffer". Usage: python_task_driver.py <port>. Prints one line of
name=value figures."""

import asyncio
import json
import sys
import time

import websockets

FRAME = 32000000
SEQUENTIAL = 5000
PIPELINED = 2000
BUFFER = 1 << 30


def task_frame(index, task_type="Echo", task_input=None):
    task = {"Index": index, "Type": task_type}
    if task_input is not None:
        task["Input"] = task_input
    return json.dumps({"Task": task}, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


async def finished(connection, index):
    while True:
        message = json.loads(await connection.recv())
        task = message.get("Task")
        if task and task.get("Index") == index and task.get("State") not in (None, "Started"):
            return task


async def main(port):
    figures = {}
    async with websockets.connect("ws://127.0.0.1:%d" % port, max_size=None, ping_interval=None,
                                  compression=None) as connection:
        latencies = []
        for index in range(SEQUENTIAL):
            start = time.perf_counter()
            await connection.send(task_frame(index, task_input={"value": 42}))
            await finished(connection, index)
            latencies.append((time.perf_counter() - start) * 1e6)
        latencies.sort()
        figures["p50_us"] = latencies[len(latencies) // 2]
        figures["p99_us"] = latencies[len(latencies) * 99 // 100]

        start = time.perf_counter()
        for index in range(PIPELINED):
            await connection.send(task_frame(SEQUENTIAL + index, task_input={"value": 42}))
        for index in range(PIPELINED):
            await finished(connection, SEQUENTIAL + index)
        figures["tasks_per_s"] = PIPELINED / (time.perf_counter() - start)

        payload = memoryview(bytes(range(256)) * (BUFFER // 256))
        index = SEQUENTIAL + PIPELINED
        await connection.send(task_frame(index, "EchoBuffer"))
        await connection.send(json.dumps({"Buffer": {"Index": 0, "Size": BUFFER, "Task": {"Index": index}}},
                                         separators=(",", ":")))
        start = time.perf_counter()
        for offset in range(0, BUFFER, FRAME):
            await connection.send(payload[offset:offset + FRAME])
        received = 0
        uploaded = None
        while received < BUFFER:
            message = await connection.recv()
            if isinstance(message, bytes):
                received += len(message)
            elif '"Buffer"' in message:
                uploaded = time.perf_counter()
        done = time.perf_counter()
        figures["round_trip_MB_per_s"] = BUFFER / 1e6 / (done - start)
        figures["upload_MB_per_s"] = BUFFER / 1e6 / (uploaded - start)
        figures["download_MB_per_s"] = BUFFER / 1e6 / (done - uploaded)
        await finished(connection, index)
    print(" ".join("%s=%.3f" % item for item in figures.items()))


asyncio.run(main(int(sys.argv[1])))
