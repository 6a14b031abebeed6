#!/usr/bin/env python3
"""Resident memory of quorvalent-headless across local searches, beside rg.

Generates a tree of QV_BENCH_SEARCH_FILES files (default 20,000), then runs
QV_BENCH_SEARCHES (default 30) searches through workspace_search_local_start,
each waited for to its terminal event. Prints the idle resident memory before
the first search and after the last (the goal: back within 2 MB), and the
peak resident memory one search adds beside rg's peak for the same query
(the goal: within 1.5x).

Both sides run pinned to the same processors (QV_BENCH_CPUS, a list as
taskset -c takes it; by default four of those this process may use), as the
timed search benchmark runs them, so the tool sizes its walk as rg does.

  bench/search_memory_bench.py path/to/quorvalent-headless
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from headless import Headless

FILES = int(os.environ.get("QV_BENCH_SEARCH_FILES", "20000"))
SEARCHES = int(os.environ.get("QV_BENCH_SEARCHES", "30"))
QUERIES = [("literal", "needle_value", "literal"), ("regex", r"\w+_id_\d{3}", "regex")]
TERMINAL = {"completed", "no_match", "partial", "canceled", "error"}


def pinned_cpus():
    spec = os.environ.get("QV_BENCH_CPUS")
    if not spec:
        return set(sorted(os.sched_getaffinity(0))[:4])
    cpus = set()
    for part in spec.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def make_tree(root):
    words = ["alpha", "beta", "gamma", "delta", "user_id_123", "needle_value", "order_id_77", "text"]
    for i in range(FILES):
        folder = os.path.join(root, f"d{i % 200}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.txt"), "w") as out:
            for line in range(40):
                out.write(" ".join(words[(i + line + k) % len(words)] for k in range(10)) + "\n")


def idle_rss(headless):
    # The tool gives what searches freed back once they have paused for a
    # second; the wait covers that and the search task's own end.
    time.sleep(2.0)
    return headless.status_kib("VmRSS")


def rg_peak_kib(root, query, mode):
    flags = ["-F"] if mode == "literal" else []
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    subprocess.run(["rg", "--json", *flags, query, root], stdout=subprocess.DEVNULL, check=False)
    # ru_maxrss of the children is the largest of any child so far.
    return max(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    cpus = pinned_cpus()
    # Inherited by the tool and by rg, as taskset would give it.
    os.sched_setaffinity(0, cpus)
    work = tempfile.mkdtemp(prefix="qv-search-memory-bench-")
    headless = None
    try:
        root = os.path.join(work, "tree")
        make_tree(root)
        data_dir = os.path.join(work, "data")
        os.makedirs(data_dir)
        headless = Headless(sys.argv[1], data_dir)
        root = headless.call("local_authorize_root", {"root": root})
        start = idle_rss(headless)

        peaks = {}
        cpu_before = headless.cpu_seconds()
        for index in range(SEARCHES):
            name, query, mode = QUERIES[index % len(QUERIES)]
            request = f"r{index}"
            peak = [0]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], headless.status_kib("VmRSS"))
                    time.sleep(0.002)

            sampler = threading.Thread(target=sample)
            base = headless.status_kib("VmRSS")
            sampler.start()
            headless.call("workspace_search_local_start", {
                "requestId": request, "generation": index + 1, "contextId": "bench", "queryId": request,
                "root": root, "query": query, "options": {"regex": mode == "regex"},
                "buffers": []},
                until=lambda message: message["event"] == "workspace-search://event"
                and message["payload"].get("requestId") == request and message["payload"]["kind"] in TERMINAL)
            stop.set()
            sampler.join()
            peaks.setdefault(name, []).append((base, peak[0]))
        cpu = headless.cpu_seconds() - cpu_before
        end = idle_rss(headless)

        print(f"load average {os.getloadavg()[0]:.2f}; pinned to {','.join(map(str, sorted(cpus)))}; {FILES} files, {SEARCHES} searches, "
              f"{cpu:.2f} s CPU ({cpu / SEARCHES * 1000:.0f} ms a search)")
        print(f"idle RSS before {start / 1024:.1f} MB, after {end / 1024:.1f} MB "
              f"(grew {(end - start) / 1024:+.1f} MB; goal within 2 MB)")
        for name, query, mode in QUERIES:
            ours = max(peak for _, peak in peaks[name])
            added = max(peak - base for base, peak in peaks[name])
            rg = rg_peak_kib(root, query, mode)
            print(f"{name:8} peak RSS ours {ours / 1024:.1f} MB (process total; a search adds up to "
                  f"{added / 1024:.1f} MB), rg {rg / 1024:.1f} MB, x{ours / rg:.2f} (added x{added / rg:.2f})")
    finally:
        if headless:
            headless.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
