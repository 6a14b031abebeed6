#!/usr/bin/env python3
"""Two builds of one Google Benchmark binary, run in turn.

  bench/paired_bench.py OLD NEW FILTER [ROUNDS]

Runs OLD and NEW alternately ROUNDS times (default 11) with
--benchmark_filter=FILTER, both pinned to QV_BENCH_CPUS (default 0-3), and
prints for each benchmark the median of its "ms" counter (the mean of one
run's iterations) on each side, the ratio of the medians NEW/OLD and the
load average. The servers of scripts/test-services are taken from the
environment, as the binary itself takes them.
"""

import json
import os
import statistics
import subprocess
import sys

PINNED = ["taskset", "-c", os.environ.get("QV_BENCH_CPUS", "0-3")]


def run(binary, name_filter):
    out = subprocess.run([*PINNED, binary, f"--benchmark_filter={name_filter}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for bench in json.loads(out)["benchmarks"]:
        if "error_occurred" in bench and bench["error_occurred"]:
            raise SystemExit(f"{binary}: {bench['name']}: {bench.get('error_message', '')}")
        figures[bench["name"]] = bench["ms"]
    return figures


def main():
    old, new, name_filter = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 11
    seen = {"old": {}, "new": {}}
    for i in range(rounds):
        # Which side goes first changes each round.
        order = [("old", old), ("new", new)] if i % 2 == 0 else [("new", new), ("old", old)]
        for side, binary in order:
            for name, ms in run(binary, name_filter).items():
                seen[side].setdefault(name, []).append(ms)
    for name in seen["old"]:
        a, b = statistics.median(seen["old"][name]), statistics.median(seen["new"].get(name, [float("nan")]))
        print(f"{name}: old median {a:.3f} ms, new median {b:.3f} ms, ratio {b / a:.3f} ({rounds} rounds), "
              f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
