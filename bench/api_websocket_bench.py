#!/usr/bin/env python3
"""1 KiB text round trips over one WebSocket session: quorvalent-headless
(api_send_websocket_text, answered by the "api://websocket" text event)
beside a python3-websockets client, both against the same echo peer
(tests/services/ws_peer.py, started here). Prints messages per second and the
round-trip p50/p99 of each, interleaved in rounds, the CPU the headless
tool used and its threads' voluntary context switches (each one a thread
going to sleep to be woken again) per round trip.

The python client times its round trips in its own process. The headless
tool is timed from this driver, across its pipe: each message crosses the
pipe twice more. So a third line puts the same python client in the tool's
place, behind the same kind of pipe: the driver writes each text to its
stdin and reads the echo from its stdout.

usage: api_websocket_bench.py QUORVALENT_HEADLESS [ROUND_TRIPS] [ROUNDS]
"""

import asyncio
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_PYTHON = "/usr/bin/python3"
MESSAGE = "x" * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_peer():
    port = free_port()
    peer = subprocess.Popen([SYSTEM_PYTHON, os.path.join(ROOT, "tests/services/ws_peer.py"), "--port", str(port)],
                            stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        raise RuntimeError("the WebSocket peer did not start")
    return peer, f"ws://127.0.0.1:{port}/echo"


def summary(name, round_trips):
    total = sum(round_trips)
    ordered = sorted(round_trips)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return (f"{name}: {len(round_trips) / total:,.0f} msg/s, p50 {statistics.median(ordered) * 1e6:.0f} us, "
            f"p99 {p99 * 1e6:.0f} us")


def voluntary_switches(pid):
    """The voluntary context switches of every thread of `pid` so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def headless_round_trips(tool, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        tool.call("api_send_websocket_text", {"sessionId": "bench", "text": MESSAGE},
                  until=lambda m: m["payload"].get("kind") == "text")
        times.append(time.perf_counter() - start)
    return times


async def reference_round_trips(url, count):
    # The reference runs in the system Python, which has python3-websockets.
    import websockets
    times = []
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        for _ in range(count):
            start = time.perf_counter()
            await ws.send(MESSAGE)
            await ws.recv()
            times.append(time.perf_counter() - start)
    return times


async def piped_client(url):
    # Reads one text a line from stdin, sends it, and writes the echo back as
    # one line, as the headless tool stands between its driver and the peer.
    import websockets
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        print("ready", flush=True)
        while line := await reader.readline():
            await ws.send(line[:-1].decode())
            sys.stdout.write(await ws.recv() + "\n")
            sys.stdout.flush()


class PipedReference:
    """The python client behind a pipe, timed from this driver."""

    def __init__(self, url):
        code = ("import asyncio, sys; sys.path.insert(0, %r); import api_websocket_bench as b; "
                "asyncio.run(b.piped_client(%r))") % (os.path.dirname(os.path.abspath(__file__)), url)
        self.process = subprocess.Popen([SYSTEM_PYTHON, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = self.process.stdout
        if self.lines.readline().strip() != b"ready":
            raise RuntimeError("the piped python client did not start")
        self.message = (MESSAGE + "\n").encode()

    def round_trips(self, count):
        times = []
        for _ in range(count):
            start = time.perf_counter()
            self.process.stdin.write(self.message)
            self.process.stdin.flush()
            if self.lines.readline() != self.message:
                raise RuntimeError("the piped python client gave another echo")
            times.append(time.perf_counter() - start)
        return times

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def reference(url, count):
    code = ("import asyncio, sys, json; sys.path.insert(0, %r); import api_websocket_bench as b; "
            "print(json.dumps(asyncio.run(b.reference_round_trips(%r, %d))))") % (os.path.dirname(
                os.path.abspath(__file__)), url, count)
    out = subprocess.run([SYSTEM_PYTHON, "-c", code], check=True, capture_output=True, text=True).stdout
    import json
    return json.loads(out)


def main():
    program = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    peer, url = start_peer()
    tool = Headless(program)
    piped = None
    try:
        collection = tool.call("api_create_collection", {"name": "bench"})
        request = {"collectionId": collection["id"], "name": "ws", "method": "GET", "url": url}
        tool.call("api_open_websocket", {"sessionId": "bench", "input": request})
        piped = PipedReference(url)
        ours, theirs, piped_times = [], [], []
        cpu = 0.0
        switches = 0
        for _ in range(rounds):
            cpu_start = tool.cpu_seconds()
            switches_start = voluntary_switches(tool.process.pid)
            ours += headless_round_trips(tool, count)
            cpu += tool.cpu_seconds() - cpu_start
            switches += voluntary_switches(tool.process.pid) - switches_start
            theirs += reference(url, count)
            piped_times += piped.round_trips(count)
        tool.call("api_close_websocket", {"sessionId": "bench"})
        print(f"load average {os.getloadavg()[0]:.1f}, {rounds} rounds of {count} round trips of 1 KiB")
        print(summary("quorvalent-headless", ours))
        print(summary("python3-websockets", theirs))
        print(summary("python3-websockets behind a pipe", piped_times))
        print(f"ratio (ours / reference, msg/s): {sum(theirs) / sum(ours):.2f}x; "
              f"against the client behind a pipe: {sum(piped_times) / sum(ours):.2f}x")
        print(f"headless CPU: {cpu * 1e6 / len(ours):.0f} us per round trip, "
              f"{switches / len(ours):.2f} voluntary context switches per round trip")
    finally:
        if piped:
            piped.close()
        tool.close()
        peer.terminate()
        peer.wait(timeout=10)


if __name__ == "__main__":
    main()
