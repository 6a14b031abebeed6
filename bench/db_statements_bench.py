#!/usr/bin/env python3
"""Statement execution beside the engines' own command-line clients, on the
servers of scripts/test-services and a SQLite file.

  small     5,000 rows x 20 ordinary small columns (integers, short texts,
            floating point) through db_execute beside the engine's client
            kept running as one session, QV_BENCH_PAIRS interleaved pairs
            (default 21);
  rows      5,000 rows x 20 mixed columns (one a 20 KB text, one binary)
            through db_execute beside `psql -At -c`, `mariadb -N -e` and
            `sqlite3`, output dropped;
  warm      the same statement beside the same clients kept running as one
            session each (no start or login per statement), and the peak
            RSS of each side during the statement;
  limit     SELECT * of a 10-million-row PostgreSQL table with maxRows 5000
            beside `psql -c '... LIMIT 5001'`, and the time until the
            connection answers again.

db_execute runs in quorvalent-headless (the real command surface); its time
is from request to answer. Runs alternate with the reference QV_BENCH_REPEAT
times (default 5); medians and best runs are printed with the load average,
and the ratio is that of the medians. The tool and every client run pinned
to the same cores, QV_BENCH_CPUS (default 0-3), so that neither side gets
more of a loaded machine than the other. QV_BENCH_DB_PARTS picks the rows
to run (default "small,rows,limit"), QV_BENCH_DB_ENGINES the engines
(default "postgres,mysql,sqlite"). QV_BENCH_DB_READ_ONLY=1 connects read-only
profiles (each read in a rolled-back read-only transaction, the session
reset before the connection is lent again). QV_BENCH_DB_BASELINE=path to
another build's quorvalent-headless makes the small row compare db_execute
with that build's db_execute instead of the client, calls alternated one by
one (both timed from request to answer, the ratio of medians printed).

  bench/db_statements_bench.py path/to/quorvalent-headless   (QV_TEST_PG_*, QV_TEST_MARIADB_* exported)
"""

import os
import statistics
import subprocess
import sys
import tempfile

from headless import Headless, WarmClient, reset_peak_rss, service_env
from headless import compare as compare_paired

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "5"))
PAIRS = int(os.environ.get("QV_BENCH_PAIRS", "21"))
PINNED = ["taskset", "-c", os.environ.get("QV_BENCH_CPUS", "0-3")]
PARTS = os.environ.get("QV_BENCH_DB_PARTS", "small,rows,limit").split(",")
ENGINES = [e for e in ("postgres", "mysql", "sqlite")
           if e in os.environ.get("QV_BENCH_DB_ENGINES", "postgres,mysql,sqlite").split(",")]
BIG_ROWS = int(os.environ.get("QV_BENCH_DB_BIG_ROWS", "10000000"))
READ_ONLY = os.environ.get("QV_BENCH_DB_READ_ONLY", "") == "1"
BASELINE = os.environ.get("QV_BENCH_DB_BASELINE", "")


def env(name):
    return service_env(name, "db_statements_bench")


def compare(name, ours, reference, repeat=REPEAT):
    compare_paired(name, ours, reference, repeat, label="db_execute", ours_timed=True)


def small_columns_sql(engine):
    """20 columns of the kinds most results are made of: integers, short
    texts and floating-point numbers (real ones, not exact decimals)."""
    double = {"postgres": "(n * 1.5 + 0.25)::float8", "mysql": "CAST(n * 1.5 + 0.25 AS DOUBLE)",
              "sqlite": "(n * 1.5 + 0.25)"}[engine]
    text = "CONCAT('text value ', n)" if engine == "mysql" else "'text value ' || n"
    cols = []
    for i in range(20):
        kind = i % 3
        cols.append(f"n * {i + 1} AS c{i}" if kind == 0 else f"{double} AS c{i}" if kind == 1 else f"{text} AS c{i}")
    return ", ".join(cols)


def columns_sql(engine):
    text = {"postgres": "repeat('x', 20000)", "mysql": "REPEAT('x', 20000)", "sqlite": "printf('%.*c', 20000, 'x')"}
    blob = {"postgres": "decode(md5(n::text), 'hex')", "mysql": "UNHEX(MD5(n))", "sqlite": "randomblob(16)"}
    cols = [f"n AS c{i}" if i % 4 == 0 else f"n * 1.5 AS c{i}" if i % 4 == 1 else f"'text value ' || n AS c{i}"
            if engine != "mysql" else f"CONCAT('text value ', n) AS c{i}" for i in range(18)]
    cols.append(f"{text[engine]} AS big")
    cols.append(f"{blob[engine]} AS bin")
    return ", ".join(cols)


def warm_client(engine, pg, my, sqlite_file, pg_env):
    """The engine's client as one open session, output in the same form as
    the cold runs."""
    if engine == "postgres":
        return WarmClient([*PINNED, "psql", "-X", "-q", "-At", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-d",
                           pg["DATABASE"]], r"\echo qv-bench-done", env=pg_env)
    if engine == "mysql":
        # -n: each statement's output is flushed as it ends.
        return WarmClient([*PINNED, "mariadb", "-N", "-B", "-n", "-h", my["HOST"], "-P", my["PORT"], "-u", my["USER"],
                           f"-p{my['PASSWORD']}", my["DATABASE"]], "SELECT 'qv-bench-done';")
    return WarmClient([*PINNED, "sqlite3", "-batch", sqlite_file], "SELECT 'qv-bench-done';")


def peak_rss(name, headless, ours, client, theirs):
    """Median peak RSS of each process across one statement, each peak
    started afresh from the process's RSS before it, runs interleaved."""
    mine, reference = [], []
    for _ in range(REPEAT):
        reset_peak_rss(headless.process.pid)
        ours()
        mine.append(headless.status_kib("VmHWM"))
        client.reset_peak()
        theirs()
        reference.append(client.peak_kib())
    m, r = statistics.median(mine) / 1024, statistics.median(reference) / 1024
    print(f"{name}: peak RSS db_execute median {m:.1f} MB, client median {r:.1f} MB, ratio {m / r:.2f}, "
          f"load {os.getloadavg()[0]:.1f}")


def main():
    binary = sys.argv[1]
    pg = {k: env(f"QV_TEST_PG_{k}") for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    my = {k: env(f"QV_TEST_MARIADB_{k}") for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    with tempfile.TemporaryDirectory() as folder:
        sqlite_file = os.path.join(folder, "bench.db")
        open(sqlite_file, "w").close()
        def started(program, data):
            """The tool with a connected profile of each engine."""
            tool = Headless(program, os.path.join(folder, data), launcher=PINNED)
            profiles = {}
            for engine, login in (("postgres", pg), ("mysql", my), ("sqlite", None)):
                profile = {"name": engine, "kind": "database", "dbEngine": engine, "dbTlsMode": "disable",
                           "dbReadOnly": READ_ONLY}
                if login:
                    profile.update(host=login["HOST"], port=int(login["PORT"]), username=login["USER"],
                                   password=login["PASSWORD"], database=login["DATABASE"])
                else:
                    profile["database"] = sqlite_file
                profiles[engine] = tool.call("create_profile", {"input": profile})["id"]
                tool.call("db_connect", {"profileId": profiles[engine]})
            return tool, profiles

        headless, ids = started(binary, "data")
        baseline = started(BASELINE, "data-baseline") if BASELINE else None
        counter = [0]

        def execute(engine, sql, max_rows=5000, on=None):
            """db_execute's answer and the seconds until its line arrived."""
            tool, profiles = on or (headless, ids)
            counter[0] += 1
            return tool.timed_call("db_execute", {"profileId": profiles[engine], "executionId": f"b{counter[0]}",
                                                  "sql": sql, "maxRows": max_rows})

        series = {"postgres": "FROM generate_series(1, 5000) AS s(n)", "mysql": "FROM (SELECT seq AS n FROM seq_1_to_5000) AS s",
                  "sqlite": "FROM (WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 5000) "
                            "SELECT n FROM s)"}
        pg_env = dict(os.environ, PGPASSWORD=pg["PASSWORD"])
        for engine in ENGINES if "small" in PARTS else ():
            sql = f"SELECT {small_columns_sql(engine)} {series[engine]}"
            assert len(execute(engine, sql)[0]["result"]["rows"]) == 5000
            if baseline:
                assert len(execute(engine, sql, on=baseline)[0]["result"]["rows"]) == 5000
                mine, theirs = [], []
                for _ in range(3):
                    execute(engine, sql)
                    execute(engine, sql, on=baseline)
                for i in range(PAIRS):
                    # Which build goes first changes each pair.
                    if i % 2:
                        theirs.append(execute(engine, sql, on=baseline)[1])
                        mine.append(execute(engine, sql)[1])
                    else:
                        mine.append(execute(engine, sql)[1])
                        theirs.append(execute(engine, sql, on=baseline)[1])
                m, t = statistics.median(mine), statistics.median(theirs)
                print(f"5000 x 20 small columns on {engine}{' read-only' if READ_ONLY else ''}: db_execute median "
                      f"{m * 1000:.2f} ms, baseline median {t * 1000:.2f} ms, ratio {m / t:.3f} ({PAIRS} pairs), "
                      f"load {os.getloadavg()[0]:.1f}")
                continue
            warm = warm_client(engine, pg, my, sqlite_file, pg_env)
            try:
                for _ in range(3):
                    execute(engine, sql)
                    warm.run(sql + ";")
                compare(f"5000 x 20 small columns on {engine}, warm client", lambda: execute(engine, sql)[1],
                        lambda: warm.run(sql + ";"), PAIRS)
            finally:
                warm.close()
        for engine in ENGINES if "rows" in PARTS else ():
            sql = f"SELECT {columns_sql(engine)} {series[engine]}"
            reference = {
                "postgres": ["psql", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-d", pg["DATABASE"], "-At",
                             "-c", sql],
                "mysql": ["mariadb", "-h", my["HOST"], "-P", my["PORT"], "-u", my["USER"], f"-p{my['PASSWORD']}",
                          my["DATABASE"], "-N", "-e", sql],
                "sqlite": ["sqlite3", sqlite_file, sql],
            }[engine]
            assert len(execute(engine, sql)[0]["result"]["rows"]) == 5000
            compare(f"5000 x 20 on {engine}", lambda: execute(engine, sql)[1],
                    lambda: subprocess.run([*PINNED, *reference], env=pg_env, stdout=subprocess.DEVNULL, check=True))
            warm = warm_client(engine, pg, my, sqlite_file, pg_env)
            try:
                compare(f"5000 x 20 on {engine}, warm client", lambda: execute(engine, sql)[1],
                        lambda: warm.run(sql + ";"))
                peak_rss(f"5000 x 20 on {engine}", headless, lambda: execute(engine, sql), warm,
                         lambda: warm.run(sql + ";"))
            finally:
                warm.close()

        if baseline:
            baseline[0].close()
        if "limit" not in PARTS:
            headless.close()
            return
        # The big table is made and dropped with psql: setting it up is not
        # what is measured, and it would outlast the statement time limit.
        psql = ["psql", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-d", pg["DATABASE"], "-q", "-c"]
        subprocess.run(psql + ["DROP TABLE IF EXISTS bench_big; CREATE TABLE bench_big AS SELECT n, md5(n::text) AS h "
                               f"FROM generate_series(1, {BIG_ROWS}) n; ANALYZE bench_big"], env=pg_env, check=True)
        try:
            big = "SELECT * FROM bench_big"
            assert len(execute("postgres", big)[0]["result"]["rows"]) == 5000
            compare(f"{BIG_ROWS} rows, maxRows 5000 on postgres", lambda: execute("postgres", big)[1],
                    lambda: subprocess.run([*PINNED, *psql, big + " LIMIT 5001"], env=pg_env, stdout=subprocess.DEVNULL,
                                           check=True))
            idle = []
            for _ in range(REPEAT):
                execute("postgres", big)
                idle.append(execute("postgres", "SELECT 1")[1])
            print(f"connection answers again after a stopped read: median {statistics.median(idle) * 1000:.1f} ms "
                  f"(best {min(idle) * 1000:.1f})")
        finally:
            subprocess.run(psql + ["DROP TABLE IF EXISTS bench_big"], env=pg_env, check=True)
        headless.close()


if __name__ == "__main__":
    main()
