#!/usr/bin/env python3
"""Resident memory of quorvalent-headless around one read of values of
hundreds of megabytes, on SQLite and on the servers of scripts/test-services:

  sqlite_zero   SELECT zeroblob(999999999) three times
  sqlite_random SELECT randomblob(400000000), randomblob(400000000), randomblob(199999999)
  postgres      SELECT repeat('x', 500 MiB) three times
  mariadb       SELECT REPEAT('x', 500 MiB) three times (the server's
                max_allowed_packet is raised to 1 GiB for it, and put back)
  sqlite_row    one row of 10 texts of 90 MB
  sqlite_row_blob one row of 10 blobs of 90 MB
  postgres_row  one row of 10 texts of 80 MB
  postgres_json one json_agg value of about 69 MB
  mariadb_row   one row of 10 texts of 80 MB

Each read runs in a tool of its own: its RSS before the read, its peak
(VmHWM) across it and its RSS once idle afterwards. Goals: the peak within
what the engine's client library holds of the result, plus the largest single
value, plus 128 MiB; idle back within 20 MB.

  bench/db_huge_value_memory_bench.py path/to/quorvalent-headless [name...]
  (QV_TEST_PG_* and QV_TEST_MARIADB_* exported; a read whose server is not
  set up is left out)
"""

import os
import sqlite3
import subprocess
import sys
import tempfile
import time

from headless import Headless

MIB = 1024 * 1024
READS = {
    "sqlite_zero": ("sqlite", "SELECT zeroblob(999999999) FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)"),
    "sqlite_random": ("sqlite", "SELECT randomblob(400000000), randomblob(400000000), randomblob(199999999)"),
    "postgres": ("postgres", "SELECT repeat('x', 500*1024*1024) FROM generate_series(1,3)"),
    "mariadb": ("mysql", "SELECT REPEAT('x', 500*1024*1024) FROM seq_1_to_3"),
    "sqlite_row": ("sqlite", "SELECT " + ", ".join(f"printf('%.*c', 90000000, '{c}')" for c in "abcdefghij")),
    "sqlite_row_blob": ("sqlite", "SELECT " + ", ".join("randomblob(90000000)" for _ in range(10))),
    "postgres_row": ("postgres", "SELECT " + ", ".join(f"repeat('{c}', 80000000)" for c in "abcdefghij")),
    "postgres_json": ("postgres", "SELECT json_agg(t) FROM (SELECT g, md5(g::text) AS h FROM generate_series(1, 1270000) g) t"),
    "mariadb_row": ("mysql", "SELECT " + ", ".join(f"REPEAT('{c}', 80000000)" for c in "abcdefghij")),
}
PREFIX = {"postgres": "QV_TEST_PG", "mysql": "QV_TEST_MARIADB"}


def mb(kib):
    return kib / 1024


def server_login(engine):
    names = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")
    values = {name: os.environ.get(f"{PREFIX[engine]}_{name}") for name in names}
    return values if all(values.values()) else None


def mariadb_packet(login, value=None):
    """The server's max_allowed_packet; with `value`, sets it first."""
    statement = f"SET GLOBAL max_allowed_packet = {value}; " if value else ""
    out = subprocess.run(["mariadb", "--no-defaults", "-N", "-h", login["HOST"], "-P", login["PORT"],
                          "-u", login["USER"], "-e", statement + "SELECT @@GLOBAL.max_allowed_packet"],
                         check=True, capture_output=True, text=True,
                         env={**os.environ, "MYSQL_PWD": login["PASSWORD"]})
    return out.stdout.split()[-1]


def measure(program, name, engine, sql, folder):
    if engine == "sqlite":
        path = os.path.join(folder, f"{name}.db")
        sqlite3.connect(path).close()
        profile = {"name": name, "kind": "database", "dbEngine": "sqlite", "dbTlsMode": "disable", "database": path}
    else:
        login = server_login(engine)
        profile = {"name": name, "kind": "database", "dbEngine": engine, "dbTlsMode": "disable",
                   "host": login["HOST"], "port": int(login["PORT"]), "username": login["USER"],
                   "password": login["PASSWORD"], "database": login["DATABASE"]}
    headless = Headless(program, os.path.join(folder, f"{name}-data"))
    try:
        profile_id = headless.call("create_profile", {"input": profile})["id"]
        headless.call("db_connect", {"profileId": profile_id})
        headless.call("db_execute", {"profileId": profile_id, "executionId": "warm", "sql": "SELECT 1"})
        time.sleep(1.0)
        before = headless.status_kib("VmRSS")
        start = time.perf_counter()
        outcome = headless.call("db_execute", {"profileId": profile_id, "executionId": "read", "sql": sql})
        seconds = time.perf_counter() - start
        peak = headless.status_kib("VmHWM")
        time.sleep(2.5)
        idle = headless.status_kib("VmRSS")
        rows = len(outcome["result"]["rows"])
        print(f"{name}: {rows} rows in {seconds:.1f} s; RSS before {mb(before):.0f} MiB, peak {mb(peak):.0f} MiB "
              f"(+{mb(peak - before):.0f}), idle after {mb(idle):.0f} MiB ({mb(idle - before):+.0f})", flush=True)
    finally:
        headless.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    program = sys.argv[1]
    names = sys.argv[2:] or list(READS)
    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            engine, sql = READS[name]
            if engine != "sqlite" and not server_login(engine):
                print(f"{name}: {PREFIX[engine]}_* is not set; start scripts/test-services first")
                continue
            restore = None
            if engine == "mysql":
                restore = mariadb_packet(server_login(engine))
                mariadb_packet(server_login(engine), 1024 * MIB)
            try:
                measure(program, name, engine, sql, folder)
            finally:
                if restore:
                    mariadb_packet(server_login(engine), restore)


if __name__ == "__main__":
    main()
