"""Drives the test task server program with an independent WebSocket client and checks the
frames it sends back byte for byte. Usage: task_protocol_client.py <server program>.
Prints what went wrong and exits with status 1 on the first mismatch."""

import asyncio
import signal
import subprocess
import sys

import websockets

FULL = 32000000
# The bound of a wait that must succeed, as tests/Support/Patience.h gives it to the C++ tests.
PATIENT_SECONDS = 300
# The echo's wait for its upload: a Python client frames 32 MB slowly on a busy machine.
UPLOAD_TIMEOUT = '"Input":{"timeout":%d}' % (PATIENT_SECONDS * 1000)


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(256)) * (count // 256) + bytes(
        (i * 7 + 3) & 0xFF for i in range(count % 256))


class Mismatch(Exception):
    pass


async def expect(connection, expected):
    received = await asyncio.wait_for(connection.recv(), PATIENT_SECONDS)
    if received != expected:
        shown = received if isinstance(received, str) else "<%d binary bytes>" % len(received)
        raise Mismatch("expected %r\n     got %r" % (expected, shown))


async def expect_silence(connection, seconds):
    try:
        received = await asyncio.wait_for(connection.recv(), seconds)
    except asyncio.TimeoutError:
        return
    raise Mismatch("expected nothing, got %r" % (received,))


async def reports(connection):
    await connection.send('{"Task":{"Index":1,"Input":{"list":[1,2.5,null],"text":"Grüße"},"Type":"Echo"}}')
    await expect(connection, '{"Task":{"Index":1,"Input":{"list":[1,2.5,null],"text":"Grüße"},"State":"Started","Type":"Echo"}}')
    await expect(connection, '{"Task":{"Index":1,"Input":{"list":[1,2.5,null],"text":"Grüße"},'
                             '"Output":{"list":[1,2.5,null],"text":"Grüße"},"State":"Completed","Type":"Echo"}}')
    await connection.send('{"Task":{"Index":2,"Type":"Fail"}}')
    await expect(connection, '{"Task":{"Index":2,"State":"Started","Type":"Fail"}}')
    await expect(connection, '{"Task":{"Error":"The handler failed on purpose.","Index":2,"State":"Failed","Type":"Fail"}}')
    await connection.send('{"Task":{"Index":3,"Type":"Nope"}}')
    await expect(connection, '{"Task":{"Error":"Task type not found : Nope","Index":3,"State":"Failed","Type":"Nope"}}')
    await connection.send('{"Task":{"Index":4,"Type":"Progress"}}')
    await expect(connection, '{"Task":{"Index":4,"State":"Started","Type":"Progress"}}')
    await expect(connection, '{"Task":{"Index":4,"Progress":{"Progress":{"current":1,"step":"first","total":2}},'
                             '"State":"Started","Type":"Progress"}}')
    await expect(connection, '{"Task":{"Index":4,"Progress":{"Other":{"current":1,"step":"other","total":1},'
                             '"Progress":{"current":1,"step":"first","total":2}},"State":"Started","Type":"Progress"}}')
    await expect(connection, '{"Task":{"Index":4,"Progress":{"Other":{"current":1,"step":"other","total":1},'
                             '"Progress":{"current":2,"step":"second","total":2}},"State":"Started","Type":"Progress"}}')
    await expect(connection, '{"Task":{"Index":4,"Output":"done","Progress":{"Other":{"current":1,"step":"other","total":1},'
                             '"Progress":{"current":2,"step":"second","total":2}},"State":"Completed","Type":"Progress"}}')
    await connection.send('{"Task":{"Index":5,"Input":{"status":"ready"},"Type":"Message"}}')
    await expect(connection, '{"Task":{"Index":5,"Input":{"status":"ready"},"State":"Started","Type":"Message"}}')
    await expect(connection, '{"Message":{"status":"ready"}}')
    await expect(connection, '{"Task":{"Index":5,"Input":{"status":"ready"},"State":"Completed","Type":"Message"}}')


async def cancellation(connection):
    await connection.send('{"Task":{"Index":6,"Type":"Wait"}}')
    await expect(connection, '{"Task":{"Index":6,"State":"Started","Type":"Wait"}}')
    await connection.send('{"Task":{"Index":7,"Type":"Echo"}}')
    await connection.send('{"CancelTasks":[{"Index":7}]}')
    await expect(connection, '{"Task":{"Index":7,"State":"Cancelled","Type":"Echo"}}')
    await connection.send('{"CancelAllTasks":null}')
    await expect(connection, '{"Task":{"Index":6,"State":"Cancelled","Type":"Wait"}}')


async def buffers(connection):
    for index, size in ((8, 0), (9, FULL + 1)):
        payload = pattern(size)
        await connection.send('{"Task":{"Index":%d,%s,"Type":"EchoBuffer"}}' % (index, UPLOAD_TIMEOUT))
        await connection.send('{"Buffer":{"Descriptor":"d","Index":0,"Size":%d,"Task":{"Index":%d}}}' % (size, index))
        await connection.send(payload[:FULL])
        if size > FULL:
            await connection.send(payload[FULL:])
        await expect(connection, '{"Task":{"Index":%d,%s,"State":"Started","Type":"EchoBuffer"}}' % (index, UPLOAD_TIMEOUT))
        await expect(connection, '{"Buffer":{"Descriptor":"d","Index":0,"Size":%d,"Task":{"Index":%d,'
                                 '%s,"State":"Started","Type":"EchoBuffer"}}}' % (size, index, UPLOAD_TIMEOUT))
        await expect(connection, payload[:FULL])
        if size > FULL:
            await expect(connection, payload[FULL:])
        await expect(connection, '{"Task":{"Index":%d,%s,"Output":{"size":%d},'
                                 '"State":"Completed","Type":"EchoBuffer"}}' % (index, UPLOAD_TIMEOUT, size))


async def bad_frames(connection):
    for frame in ('{', '[1,2]', '{"Task":[1]}', '{"CancelTasks":[5]}', b'stray bytes',
                  '{"Buffer":{"Index":0,"Size":18446744073709551615,"Task":{"Index":1}}}', b'x'):
        await connection.send(frame)
        await expect_silence(connection, 0.05)
        await connection.send('{"Task":{"Index":10,"Type":"Echo"}}')
        await expect(connection, '{"Task":{"Index":10,"State":"Started","Type":"Echo"}}')
        await expect(connection, '{"Task":{"Index":10,"Output":null,"State":"Completed","Type":"Echo"}}')


async def check(port):
    async with websockets.connect("ws://127.0.0.1:%d" % port, max_size=2 * FULL, compression=None) as connection:
        for step in (reports, cancellation, buffers, bad_frames):
            try:
                await step(connection)
            except Mismatch as mismatch:
                raise Mismatch("%s: %s" % (step.__name__, mismatch))


def main():
    server = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().strip()
        if not line.startswith("PORT="):
            print("The server did not announce its port: %r" % line)
            return 1
        asyncio.run(check(int(line[5:])))
    except Mismatch as mismatch:
        print(mismatch)
        return 1
    finally:
        server.send_signal(signal.SIGTERM)
        status = server.wait(timeout=PATIENT_SECONDS)
    if status != 0:
        print("The server ended with status %d." % status)
        return 1
    print("All frames matched.")
    return 0


if __name__ == "__main__":
    sys.stderr = sys.stdout
    sys.exit(main())
