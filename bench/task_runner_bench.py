#!/usr/bin/env python3
"""Task runs and test runs through quorvalent-headless.

Output: a task printing QV_BENCH_LINES (default 200,000) lines, one in ten a
gcc-style problem, from task_start to the final "task://snapshot", beside the
same command piped through `grep -P` with the generic problem pattern.
Reported: wall times and their ratio (target at most 3x), lines per second,
the bytes of the events the tool wrote, and the tool's peak RSS (flat beyond
the 2,000-line cap: compare with QV_BENCH_LINES=20000). Times are medians of
QV_BENCH_REPEAT rounds (default 5).

Tests (when Debian's cargo is there): a crate of 2,000 tests, test_discover
plus a whole-suite test_run beside `cargo test` in a shell, taking turns
QV_BENCH_REPEAT times (target at most 1.1x); both start from a built crate.

  bench/task_runner_bench.py path/to/quorvalent-headless
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

LINES = int(os.environ.get("QV_BENCH_LINES", "200000"))
TESTS = int(os.environ.get("QV_BENCH_TESTS", "2000"))
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "5"))
GENERIC = r"^(.+?):(\d+):(\d+):\s*(?:(error|warning|info)[^:]*:\s*)?(.+)$"
TOOL_ENV = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
PRINTER = ("awk 'BEGIN { for (i = 1; i <= %d; i++) { if (i %% 10 == 0) print \"src/main.c:\" i \":5: error: "
           "expected something\"; else print \"compiling unit \" i \" of the build\" } }'" % LINES)


def trusted_workspace(tool, prefix):
    folder = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
    tool.call("workspace_trust_grant", {"descriptor": {"kind": "local", "path": folder}})
    return folder


def run_until_final(tool, command, args, event, key, ident_key):
    """Calls `command`; returns (answer, seconds to its final snapshot, bytes
    of the events). The stream is scanned a read at a time with bytes
    methods: only the answer and the snapshots are parsed, and the output
    events are counted, never cut into Python objects one by one. A Python
    loop over every line costs more than the tool spends on the line, and
    would be measured as the tool's time."""
    marker = b'{"event":"' + event.encode() + b'"'
    answer_start = b'{"id"'
    fd = tool.process.stdout.fileno()
    # Read into one buffer in place: a fresh bytes object per read costs
    # page faults that dwarf the scan.
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    filled = 0
    start = time.perf_counter()
    wanted = tool.send(command, args)
    answer, event_bytes = None, 0
    while True:
        if filled == len(buffer):
            view.release()
            buffer.extend(bytes(len(buffer)))
            view = memoryview(buffer)
        n = os.readv(fd, [view[filled:]])
        if n == 0:
            raise RuntimeError("quorvalent-headless ended")
        filled += n
        end = buffer.rfind(b"\n", 0, filled) + 1
        event_bytes += end
        # A line break never occurs inside a JSON line, so a line starts at
        # 0 or right after one: only there can an answer or a snapshot begin.
        found = []
        for prefix in (answer_start, marker):
            if end > 0 and buffer.startswith(prefix):
                found.append(0)
            at = buffer.find(b"\n" + prefix, 0, end)
            while at >= 0:
                found.append(at + 1)
                at = buffer.find(b"\n" + prefix, at + 1, end)
        for at in sorted(found):
            line_end = buffer.index(b"\n", at)
            line = bytes(view[at:line_end])
            message = json.loads(line)
            if line.startswith(answer_start):
                event_bytes -= len(line) + 1
                if message.get("id") == wanted:
                    if "error" in message:
                        raise RuntimeError(f"{command}: {message['error']}")
                    answer = message["ok"]
                continue
            if answer is None:
                continue
            for entry in message["payload"][key]:
                if entry[ident_key] == answer[ident_key] and entry["status"] != "running":
                    return answer, time.perf_counter() - start, event_bytes - (end - line_end - 1)
        # The partial last line moves to the front.
        buffer[0:filled - end] = bytes(view[end:filled])
        filled -= end


def task_output(program):
    tool = Headless(program, env=TOOL_ENV)
    try:
        folder = trusted_workspace(tool, "qv-task-bench-")
        os.makedirs(os.path.join(folder, ".quorvalent"))
        with open(os.path.join(folder, ".quorvalent", "tasks.json"), "w") as f:
            json.dump({"schemaVersion": 1, "tasks": [{"id": "print", "label": "print", "command": "sh",
                                                      "arguments": ["-c", PRINTER]}]}, f)
        descriptor = {"kind": "local", "path": folder}
        # Medians of several rounds: on a shared machine one round of either
        # side can take twice its usual time.
        # Each round's run is cleared after it, so every round starts alike and
        # the peak RSS is that of one run.
        tool_times, reference_times = [], []
        for _ in range(REPEAT):
            answer, seconds, event_bytes = run_until_final(tool, "task_start",
                                                           {"descriptor": descriptor, "taskId": "print"},
                                                           "task://snapshot", "runs", "runId")
            tool_times.append(seconds)
            tool.call("task_clear_finished", {"workspaceId": answer["workspaceId"]})
        rss = tool.status_kib("VmHWM")
        for _ in range(REPEAT):
            start = time.perf_counter()
            subprocess.run(["sh", "-c", PRINTER + " | grep -P '" + GENERIC + "' > /dev/null"], check=False)
            reference_times.append(time.perf_counter() - start)
        seconds = statistics.median(tool_times)
        reference = statistics.median(reference_times)
        print(f"task output: {LINES} lines in {seconds:.2f} s ({LINES / seconds:,.0f} lines/s), "
              f"grep -P {reference:.2f} s, ratio {seconds / reference:.2f}x (target <= 3x), medians of {REPEAT}; "
              f"events {event_bytes / 1e6:.1f} MB per run; peak RSS {rss / 1024:.1f} MiB")
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        tool.close()


def cargo_tests(program):
    if not os.path.exists("/usr/bin/cargo"):
        print("tests: /usr/bin/cargo missing, skipped")
        return
    tool = Headless(program, env=TOOL_ENV)
    try:
        folder = trusted_workspace(tool, "qv-test-bench-")
        with open(os.path.join(folder, "Cargo.toml"), "w") as f:
            f.write('[package]\nname = "bench_tests"\nversion = "0.1.0"\nedition = "2021"\n')
        os.makedirs(os.path.join(folder, "src"))
        with open(os.path.join(folder, "src", "lib.rs"), "w") as f:
            f.write("#[cfg(test)]\nmod tests {\n")
            for i in range(TESTS):
                f.write(f"    #[test]\n    fn t{i}() {{ assert_eq!({i} + 1, {i + 1}); }}\n")
            f.write("}\n")
        subprocess.run(["/usr/bin/cargo", "test", "--no-run", "-q"], cwd=folder, env=TOOL_ENV, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        descriptor = {"kind": "local", "path": folder}
        # The two sides take turns, so that both see the same load.
        discovers, runs, references = [], [], []
        for _ in range(REPEAT):
            _, discover, _ = run_until_final(tool, "test_discover", {"descriptor": descriptor, "adapterId": "cargo"},
                                             "test://snapshot", "operations", "operationId")
            _, run, _ = run_until_final(tool, "test_run", {"descriptor": descriptor, "adapterId": "cargo"},
                                        "test://snapshot", "operations", "operationId")
            start = time.perf_counter()
            subprocess.run(["sh", "-c", "cargo test -- --list --format terse >/dev/null 2>&1; "
                            "cargo test -- --format terse --nocapture >/dev/null 2>&1"], cwd=folder, env=TOOL_ENV)
            references.append(time.perf_counter() - start)
            discovers.append(discover)
            runs.append(run)
        ours = statistics.median(d + r for d, r in zip(discovers, runs))
        reference = statistics.median(references)
        print(f"tests: {TESTS} tests, discover {statistics.median(discovers):.2f} s + run {statistics.median(runs):.2f} s, "
              f"together {ours:.2f} s, cargo in a shell {reference:.2f} s, ratio {ours / reference:.2f}x "
              f"(target <= 1.1x), medians of {REPEAT}; load {os.getloadavg()[0]:.1f}")
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        tool.close()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    task_output(sys.argv[1])
    cargo_tests(sys.argv[1])


if __name__ == "__main__":
    main()
