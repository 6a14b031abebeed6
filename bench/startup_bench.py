#!/usr/bin/env python3
"""Start-up and round trip of quorvalent-headless, each beside a reference.

Start-up: the tool is started with a fresh data folder, and again with an
existing one (the folder a first run left, with its stores and logs),
answers one app_runtime_info and ends at the end of its input; beside it
`true` (the cost of starting any process). Reported: median wall time to the
first answer and median CPU (user + system) of the whole run, over
QV_BENCH_STARTS runs (default 30), the three interleaved.

Round trip: QV_BENCH_TRIPS (default 5,000) app_runtime_info calls one at a
time through one running tool, beside `cat` echoing a line of the same size
on the same kind of pipe. Reported: p50 and p99 in microseconds.

  bench/startup_bench.py path/to/quorvalent-headless
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STARTS = int(os.environ.get("QV_BENCH_STARTS", "30"))
TRIPS = int(os.environ.get("QV_BENCH_TRIPS", "5000"))
REQUEST = b'{"id":1,"command":"app_runtime_info","args":{}}\n'


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def start_once(argv, stdin_bytes, wants_answer):
    """Wall seconds to the first line on stdout (or to the end), CPU seconds."""
    cpu = children_cpu()
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdin.write(stdin_bytes)
    process.stdin.close()
    first = None
    if wants_answer:
        process.stdout.readline()
        first = time.perf_counter() - start
    process.stdout.read()
    process.wait()
    if first is None:
        first = time.perf_counter() - start
    return first, children_cpu() - cpu


def round_trips(process):
    out = []
    for _ in range(TRIPS):
        start = time.perf_counter()
        process.stdin.write(REQUEST)
        process.stdin.flush()
        process.stdout.readline()
        out.append((time.perf_counter() - start) * 1e6)
    out.sort()
    return out[len(out) // 2], out[len(out) * 99 // 100]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="qv-startup-bench-")
    try:
        ours_first, ours_cpu, true_wall, true_cpu = [], [], [], []
        kept_first, kept_cpu = [], []
        kept_dir = os.path.join(work, "kept")
        start_once([program, "--data-dir", kept_dir], REQUEST, True)
        for index in range(STARTS):
            data_dir = os.path.join(work, f"data{index}")
            first, cpu = start_once([program, "--data-dir", data_dir], REQUEST, True)
            ours_first.append(first)
            ours_cpu.append(cpu)
            first, cpu = start_once([program, "--data-dir", kept_dir], REQUEST, True)
            kept_first.append(first)
            kept_cpu.append(cpu)
            wall, cpu = start_once(["true"], b"", False)
            true_wall.append(wall)
            true_cpu.append(cpu)
            shutil.rmtree(data_dir, ignore_errors=True)
        print(f"load average {os.getloadavg()[0]:.2f}; {STARTS} starts each")
        print(f"start-up  ours, fresh data folder: first answer {statistics.median(ours_first) * 1000:.1f} ms, "
              f"CPU {statistics.median(ours_cpu) * 1000:.1f} ms")
        print(f"start-up  ours, existing data folder: first answer {statistics.median(kept_first) * 1000:.1f} ms, "
              f"CPU {statistics.median(kept_cpu) * 1000:.1f} ms")
        print(f"start-up  true: ends after {statistics.median(true_wall) * 1000:.1f} ms, "
              f"CPU {statistics.median(true_cpu) * 1000:.1f} ms")

        tool = subprocess.Popen([program, "--data-dir", os.path.join(work, "trips")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        for _ in range(2):  # interleaved halves, so that both see the same load
            ours = round_trips(tool)
            echo = round_trips(cat)
            print(f"round trip ours p50 {ours[0]:.1f} us p99 {ours[1]:.1f} us; cat p50 {echo[0]:.1f} us "
                  f"p99 {echo[1]:.1f} us; p50 x{ours[0] / echo[0]:.2f}")
        for process in (tool, cat):
            process.stdin.close()
            process.wait(timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
