#!/usr/bin/env python3
"""1 KiB text round trips over one WebSocket session: quorvalent-headless
(api_send_websocket_text, answered by the "api://websocket" text event)
beside a python3-websockets client, both against the same echo peer
(tests/services/ws_peer.py, started here). Prints messages per second and the
round-trip p50/p99 of each, interleaved in rounds, the CPU the headless
tool used and its threads' voluntary context switches (each one a thread
going to sleep to be woken again) per round trip.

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
    try:
        collection = tool.call("api_create_collection", {"name": "bench"})
        request = {"collectionId": collection["id"], "name": "ws", "method": "GET", "url": url}
        tool.call("api_open_websocket", {"sessionId": "bench", "input": request})
        ours, theirs = [], []
        cpu = 0.0
        switches = 0
        for _ in range(rounds):
            cpu_start = tool.cpu_seconds()
            switches_start = voluntary_switches(tool.process.pid)
            ours += headless_round_trips(tool, count)
            cpu += tool.cpu_seconds() - cpu_start
            switches += voluntary_switches(tool.process.pid) - switches_start
            theirs += reference(url, count)
        tool.call("api_close_websocket", {"sessionId": "bench"})
        print(f"load average {os.getloadavg()[0]:.1f}, {rounds} rounds of {count} round trips of 1 KiB")
        print(summary("quorvalent-headless", ours))
        print(summary("python3-websockets", theirs))
        print(f"ratio (ours / reference, msg/s): {sum(theirs) / sum(ours):.2f}x")
        print(f"headless CPU: {cpu * 1e6 / len(ours):.0f} us per round trip, "
              f"{switches / len(ours):.2f} voluntary context switches per round trip")
    finally:
        tool.close()
        peer.terminate()
        peer.wait(timeout=10)


if __name__ == "__main__":
    main()
