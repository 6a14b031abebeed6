#!/usr/bin/env python3
"""api_send_request through quorvalent-headless, with its history recording, on
the nginx of scripts/test-services: per-send time from request to answer
(median and 90th percentile over QV_BENCH_SENDS sends, default 300), and the
share of it that saving the store takes, taken as the median time of a
command that does nothing but save the same store (setting the active
environment), measured after the sends.

  bench/api_send_bench.py path/to/quorvalent-headless   (QV_TEST_HTTP_URL exported)
"""

import os
import statistics
import sys

from headless import Headless


def sends(tool, url, count):
    collection = tool.call("api_create_collection", {"name": "Bench"})
    request = {"collectionId": collection["id"], "name": "Echo", "method": "GET", "url": url}
    times = []
    for i in range(count):
        _, elapsed = tool.timed_call("api_send_request", {"executionId": f"bench-{i}", "input": request})
        times.append(elapsed)
    times.sort()
    return times


def main():
    program = sys.argv[1]
    base = os.environ.get("QV_TEST_HTTP_URL")
    if not base:
        print("api_send_bench: QV_TEST_HTTP_URL is not set (start scripts/test-services)")
        return
    count = int(os.environ.get("QV_BENCH_SENDS", "300"))
    url = base + "/files/data.json"
    tool = Headless(program)
    try:
        start_cpu = tool.cpu_seconds()
        times = sends(tool, url, count)
        cpu = tool.cpu_seconds() - start_cpu
        saves = sorted(tool.timed_call("api_set_active_environment", {"id": None})[1] for _ in range(50))
    finally:
        tool.close()
    p50 = statistics.median(times)
    save = statistics.median(saves)
    print(f"api_send_request with history: p50 {p50 * 1000:.2f} ms  p90 {times[int(len(times) * 0.9)] * 1000:.2f} ms  "
          f"tool cpu {cpu / count * 1000:.2f} ms/send  load {os.getloadavg()[0]:.1f}")
    print(f"store save alone: p50 {save * 1000:.2f} ms ({save / p50 * 100:.0f}% of a send)")


if __name__ == "__main__":
    main()
