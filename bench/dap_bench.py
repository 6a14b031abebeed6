#!/usr/bin/env python3
"""Debug sessions through quorvalent-headless with Debian's debugpy, beside a
direct client that drives the same adapter over its pipes.

Stepping: QV_BENCH_STEPS (default 200) debug_action "next" calls, each timed
until the "debug://snapshot" that shows the new stop with its frame's
variables; the direct client times next, threads, stackTrace, scopes and
variables to the last variables response. Reported: p50 and p99 in
milliseconds and the p50 ratio.

Output: a program printing 20,000 lines of 80 bytes, from debug_start to the
snapshot that shows the session ended, and the direct client from launch to
its "terminated" event; wall times, their ratio, and the events and bytes the
tool emitted.

  bench/dap_bench.py path/to/quorvalent-headless
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

STEPS = int(os.environ.get("QV_BENCH_STEPS", "200"))
PYTHON = "/usr/bin/python"

LOOP = """def main():
    total = 0
    for i in range(1000000):
        total += i
    return total


main()
"""

PRINTS = """import sys
line = "x" * 79 + "\\n"
for _ in range(20000):
    sys.stdout.write(line)
"""


# Debian's interpreter, which has debugpy, first on the adapters' PATH.
TOOL_ENV = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def workspace(source):
    folder = os.path.realpath(tempfile.mkdtemp(prefix="qv-dap-bench-"))
    with open(os.path.join(folder, "prog.py"), "w") as handle:
        handle.write(source)
    os.makedirs(os.path.join(folder, ".quorvalent"))
    with open(os.path.join(folder, ".quorvalent", "launch.json"), "w") as handle:
        json.dump({"schemaVersion": 1, "configurations": [
            {"id": "py", "name": "py", "adapterId": "debugpy", "program": "prog.py"}]}, handle)
    return folder


class DirectClient:
    def __init__(self, folder, program, breakpoint_line=None):
        self.process = subprocess.Popen([PYTHON, "-m", "debugpy.adapter"], cwd=folder, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.seq = 0
        self.events = 0
        self.request("initialize", {"adapterID": "debugpy", "clientID": "bench", "linesStartAt1": True,
                                    "columnsStartAt1": True, "pathFormat": "path"})
        self.send("launch", {"program": program, "cwd": folder, "args": [], "console": "internalConsole",
                             "stopOnEntry": False, "noDebug": False})
        self.until(lambda m: m.get("event") == "initialized")
        if breakpoint_line:
            self.request("setBreakpoints", {"source": {"path": program}, "breakpoints": [{"line": breakpoint_line}]})
        self.send("configurationDone", {})

    def send(self, command, arguments):
        self.seq += 1
        body = json.dumps({"seq": self.seq, "type": "request", "command": command, "arguments": arguments}).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return self.seq

    def read(self):
        length = None
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("adapter ended")
            line = line.strip()
            if not line:
                break
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        body = b""
        while len(body) < length:
            body += self.process.stdout.read(length - len(body))
        return json.loads(body)

    def until(self, accept):
        while True:
            message = self.read()
            if message.get("type") == "event":
                self.events += 1
            if accept(message):
                return message

    def request(self, command, arguments):
        seq = self.send(command, arguments)
        return self.until(lambda m: m.get("type") == "response" and m.get("request_seq") == seq)

    def step(self, thread):
        self.send("next", {"threadId": thread})
        self.until(lambda m: m.get("event") == "stopped")
        threads = self.request("threads", {})["body"]["threads"]
        frames = self.request("stackTrace", {"threadId": threads[0]["id"], "startFrame": 0, "levels": 200})
        scopes = self.request("scopes", {"frameId": frames["body"]["stackFrames"][0]["id"]})
        for scope in scopes["body"]["scopes"]:
            if scope.get("variablesReference", 0) >= 1:
                self.request("variables", {"variablesReference": scope["variablesReference"], "start": 0,
                                           "count": 1000})

    def close(self):
        self.process.kill()
        self.process.wait()


def session_of(event):
    sessions = event["payload"]["sessions"] if "payload" in event else []
    return sessions[0] if sessions else None


def bench_stepping(program_path):
    folder = workspace(LOOP)
    program = os.path.join(folder, "prog.py")
    descriptor = {"kind": "local", "path": folder}
    tool = Headless(program_path, env=TOOL_ENV)
    try:
        tool.call("workspace_trust_grant", {"descriptor": descriptor})
        tool.call("debug_toggle_breakpoint", {"descriptor": descriptor, "path": program, "line": 4, "enabled": True})
        # A new stop replaces the frames and empties the variables; the step
        # is done when the variables of the new frame have arrived.
        seen = {"cleared": False}

        def stopped_with_variables(event):
            session = session_of(event)
            if not session or session["status"] != "paused" or not session["stackFrames"]:
                return False
            if not session["variables"]:
                seen["cleared"] = True
                return False
            if not seen["cleared"]:
                return False
            seen["cleared"] = False
            return True

        started = tool.call("debug_start", {"descriptor": descriptor, "configurationId": "py"},
                            until=stopped_with_variables)
        tool.call("debug_toggle_breakpoint", {"descriptor": descriptor, "path": program, "line": 4, "enabled": False})
        ours = []
        for _ in range(STEPS):
            seen["cleared"] = False
            start = time.perf_counter()
            tool.call("debug_action", {"sessionId": started["sessionId"], "action": "next"},
                      until=stopped_with_variables)
            ours.append((time.perf_counter() - start) * 1000)
        tool.call("debug_stop", {"sessionId": started["sessionId"]})
    finally:
        tool.close()
    direct = DirectClient(folder, program, breakpoint_line=4)
    try:
        stop = direct.until(lambda m: m.get("event") == "stopped")
        thread = stop["body"]["threadId"]
        theirs = []
        for _ in range(STEPS):
            start = time.perf_counter()
            direct.step(thread)
            theirs.append((time.perf_counter() - start) * 1000)
    finally:
        direct.close()
    shutil.rmtree(folder, ignore_errors=True)
    p50, p99 = percentile(ours, 0.5), percentile(ours, 0.99)
    d50, d99 = percentile(theirs, 0.5), percentile(theirs, 0.99)
    print(f"next -> snapshot with variables: p50 {p50:.2f} ms p99 {p99:.2f} ms; "
          f"direct p50 {d50:.2f} ms p99 {d99:.2f} ms; p50 ratio {p50 / d50:.2f} (target <= 1.2)")


def bench_output(program_path):
    folder = workspace(PRINTS)
    program = os.path.join(folder, "prog.py")
    descriptor = {"kind": "local", "path": folder}
    tool = Headless(program_path, env=TOOL_ENV)
    counted = {"events": 0, "bytes": 0}

    def ended(event):
        counted["events"] += 1
        counted["bytes"] += len(json.dumps(event["payload"], separators=(",", ":")))
        session = session_of(event)
        return session is not None and session["status"] in ("terminated", "error")

    try:
        tool.call("workspace_trust_grant", {"descriptor": descriptor})
        start = time.perf_counter()
        started = tool.call("debug_start", {"descriptor": descriptor, "configurationId": "py"}, until=ended)
        ours = time.perf_counter() - start
        # debugpy waits for its client after the program's end.
        tool.call("debug_stop", {"sessionId": started["sessionId"]})
    finally:
        tool.close()
    start = time.perf_counter()
    direct = DirectClient(folder, program)
    try:
        direct.until(lambda m: m.get("event") == "terminated")
        theirs = time.perf_counter() - start
    finally:
        direct.close()
    shutil.rmtree(folder, ignore_errors=True)
    print(f"20,000 lines of output: {ours:.2f} s, direct {theirs:.2f} s, ratio {ours / theirs:.2f} (target <= 1.5); "
          f"{counted['events']} events, {counted['bytes']} bytes emitted; direct client saw {direct.events} events")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if subprocess.run([PYTHON, "-c", "import debugpy"], capture_output=True).returncode != 0:
        print("dap_bench: python3-debugpy is not installed; nothing measured")
        return
    bench_stepping(sys.argv[1])
    bench_output(sys.argv[1])


if __name__ == "__main__":
    main()
