#!/usr/bin/env python3
"""Resident memory of quorvalent-headless around PostgreSQL reads of long
values, on the server of scripts/test-services.

  huge   SELECT g, repeat('y', 50 MiB) FROM generate_series(1, 30): the
         process's peak RSS (VmHWM) across the call (goal: under 300 MB);
         QV_BENCH_HUGE_ROWS sets the row count;
  many   5,000 rows of 100 KB (QV_BENCH_MANY_ROWS): the peak RSS so far;
  idle   RSS before the first read and after QV_BENCH_REPEAT reads of each
         (default 3), once the tool is idle (goal: back within 20 MB).

  bench/db_result_memory_bench.py path/to/quorvalent-headless   (QV_TEST_PG_* exported)
"""

import os
import sys
import tempfile
import time

from headless import Headless, service_env

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))
# Fewer rows fit a loaded machine into the statement's 60-second limit.
HUGE_ROWS = int(os.environ.get("QV_BENCH_HUGE_ROWS", "30"))
MANY_ROWS = int(os.environ.get("QV_BENCH_MANY_ROWS", "5000"))
HUGE = f"SELECT g, repeat('y', 50*1024*1024) FROM generate_series(1, {HUGE_ROWS}) g"
MANY = f"SELECT g, repeat('y', 100000) FROM generate_series(1, {MANY_ROWS}) g"


def mb(kib):
    return kib / 1024


def idle_rss(headless):
    time.sleep(1.0)
    return headless.status_kib("VmRSS")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    login = {k: service_env(f"QV_TEST_PG_{k}", "db_result_memory_bench")
             for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    with tempfile.TemporaryDirectory() as folder:
        headless = Headless(sys.argv[1], os.path.join(folder, "data"))
        try:
            profile = {"name": "pg", "kind": "database", "dbEngine": "postgres", "dbTlsMode": "disable",
                       "host": login["HOST"], "port": int(login["PORT"]), "username": login["USER"],
                       "password": login["PASSWORD"], "database": login["DATABASE"]}
            profile_id = headless.call("create_profile", {"input": profile})["id"]
            headless.call("db_connect", {"profileId": profile_id})
            headless.call("db_execute", {"profileId": profile_id, "executionId": "warm", "sql": "SELECT 1"})
            before = idle_rss(headless)
            print(f"load average {os.getloadavg()[0]:.2f}; idle RSS before {mb(before):.1f} MB")
            for index in range(REPEAT):
                for name, sql in (("huge", HUGE), ("many", MANY)):
                    base = headless.status_kib("VmRSS")
                    # VmHWM only grows: the first huge read sets the peak the
                    # others can only match.
                    start = time.perf_counter()
                    result = headless.call("db_execute", {"profileId": profile_id, "executionId": f"{name}{index}",
                                                          "sql": sql, "maxRows": 5000})
                    seconds = time.perf_counter() - start
                    rows = len(result["result"]["rows"])
                    print(f"{name} #{index + 1}: {rows} rows in {seconds:.2f} s; peak RSS so far "
                          f"{mb(headless.status_kib('VmHWM')):.1f} MB; RSS before {mb(base):.1f} MB, "
                          f"idle after {mb(idle_rss(headless)):.1f} MB")
            after = idle_rss(headless)
            print(f"idle RSS after {mb(after):.1f} MB (grew {mb(after - before):+.1f} MB; goal within 20 MB); "
                  f"peak RSS {mb(headless.status_kib('VmHWM')):.1f} MB (goal under 300 MB)")
        finally:
            headless.close()


if __name__ == "__main__":
    main()
