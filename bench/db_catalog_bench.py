#!/usr/bin/env python3
"""The database catalog beside the servers' own clients, on the PostgreSQL and
MariaDB servers of scripts/test-services.

  cold      db_list_tables and db_completion_catalog on a database of 2,000
            tables of 30 columns (QV_BENCH_DB_TABLES, QV_BENCH_DB_COLUMNS),
            beside psql and mariadb running the same catalog statements;
  cache     db_table_details answered from the cache beside its cold read
            (after db_invalidate_metadata).

The commands run in quorvalent-headless (the real command surface); their
time is from request to answer on a connected profile. The references report
their own statement time (psql's \\timing, mariadb -vvv), so neither side pays
for starting a process or logging in. Each measurement runs QV_BENCH_REPEAT
times (default 5), alternating with the reference; medians and best runs are
printed. The bench database is dropped at the end.

  bench/db_catalog_bench.py path/to/quorvalent-headless   (QV_TEST_PG_*, QV_TEST_MARIADB_* exported)
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile

from headless import Headless

TABLES = int(os.environ.get("QV_BENCH_DB_TABLES", "2000"))
COLUMNS = int(os.environ.get("QV_BENCH_DB_COLUMNS", "30"))
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "5"))
DATABASE = "qvcat_bench"

PG_TABLES = (
    "SELECT n.nspname, c.relname, CASE WHEN c.relkind OPERATOR(pg_catalog.=) ANY ('{v,m}'::pg_catalog.\"char\"[]) "
    "THEN 'view' ELSE 'table' END FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
    "OPERATOR(pg_catalog.=) c.relnamespace WHERE c.relkind OPERATOR(pg_catalog.=) ANY "
    "('{r,p,v,m}'::pg_catalog.\"char\"[]) AND n.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND n.nspname "
    "OPERATOR(pg_catalog.<>) 'information_schema' AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND "
    "n.nspname OPERATOR(pg_catalog.!~~) 'pg_temp%' ORDER BY n.nspname, c.relname")
PG_SCHEMAS = (
    "SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND "
    "n.nspname OPERATOR(pg_catalog.<>) 'information_schema' AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' "
    "AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_temp%' AND pg_catalog.has_schema_privilege(n.oid, 'USAGE') ORDER "
    "BY n.nspname")
PG_ROUTINES = (
    "SELECT ns.nspname, proc.proname, CASE WHEN proc.prokind OPERATOR(pg_catalog.=) 'p' THEN 'procedure' ELSE "
    "'function' END FROM pg_catalog.pg_proc proc JOIN pg_catalog.pg_namespace ns ON ns.oid OPERATOR(pg_catalog.=) "
    "proc.pronamespace WHERE ns.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND ns.nspname "
    "OPERATOR(pg_catalog.<>) 'information_schema' AND ns.nspname OPERATOR(pg_catalog.!~) '^pg_toast' ORDER BY "
    "ns.nspname, proc.proname")
PG_OBJECTS = (
    "SELECT n.nspname, c.relname, CASE WHEN c.relkind OPERATOR(pg_catalog.=) ANY ('{v,m}'::pg_catalog.\"char\"[]) "
    "THEN 'view' ELSE 'table' END, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
    "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid AND a.attnum "
    "OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped WHERE c.relkind OPERATOR(pg_catalog.=) ANY "
    "('{r,p,v,m}'::pg_catalog.\"char\"[]) AND n.nspname OPERATOR(pg_catalog.<>) 'pg_catalog' AND n.nspname "
    "OPERATOR(pg_catalog.<>) 'information_schema' AND n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND "
    "n.nspname OPERATOR(pg_catalog.!~~) 'pg_temp%' AND (NULL::pg_catalog.text IS NULL OR n.nspname "
    "OPERATOR(pg_catalog.=) NULL) ORDER BY n.nspname, c.relname, a.attnum")
MY_TABLES = ("SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema = "
             "DATABASE() ORDER BY table_name")
MY_ROUTINES = ("SELECT routine_schema, routine_name, routine_type FROM information_schema.routines WHERE "
               "routine_schema = DATABASE() ORDER BY routine_name")
MY_OBJECTS = (
    "SELECT t.table_schema, t.table_name, t.table_type, c.column_name, c.column_type, c.is_nullable FROM "
    "information_schema.tables t LEFT JOIN information_schema.columns c ON c.table_schema = t.table_schema AND "
    "c.table_name = t.table_name WHERE t.table_schema = DATABASE() ORDER BY t.table_name, c.ordinal_position")


def env(name):
    value = os.environ.get(name)
    if not value:
        print(f"db_catalog_bench: {name} is not set; start scripts/test-services first")
        sys.exit(0)
    return value


def psql(statements, database=DATABASE):
    """Seconds psql reports for each statement (its own \\timing)."""
    command = ["psql", "-X", "-q", "-h", env("QV_TEST_PG_HOST"), "-p", env("QV_TEST_PG_PORT"), "-U",
               env("QV_TEST_PG_USER"), "-d", database, "-o", "/dev/null", "-c", "\\timing on"]
    for sql in statements:
        command += ["-c", sql]
    out = subprocess.run(command, env={**os.environ, "PGPASSWORD": env("QV_TEST_PG_PASSWORD")}, check=True,
                         capture_output=True, text=True).stdout
    return [float(ms) / 1000 for ms in re.findall(r"Time: ([0-9.]+) ms", out)]


def mariadb(statements, database=DATABASE):
    command = ["mariadb", "--no-defaults", "-h", env("QV_TEST_MARIADB_HOST"), "-P", env("QV_TEST_MARIADB_PORT"),
               "-u", env("QV_TEST_MARIADB_USER"), "-vvv"] + ([database] if database else []) + ["-e",
               ";".join(statements)]
    out = subprocess.run(command, env={**os.environ, "MYSQL_PWD": env("QV_TEST_MARIADB_PASSWORD")}, check=True,
                         capture_output=True, text=True).stdout
    return [float(s) for s in re.findall(r"\(([0-9.]+) sec\)", out)]


def create_schema(engine):
    columns = ", ".join(f"c{i} {'integer' if i % 3 else 'text'}" for i in range(COLUMNS))
    tables = [f"CREATE TABLE t{n:05d} ({columns})" for n in range(TABLES)]
    if engine == "postgres":
        psql([f"DROP DATABASE IF EXISTS {DATABASE}", f"CREATE DATABASE {DATABASE}"], database=env("QV_TEST_PG_DATABASE"))
        for start in range(0, len(tables), 200):
            psql(tables[start:start + 200])
    else:
        mariadb([f"DROP DATABASE IF EXISTS {DATABASE}", f"CREATE DATABASE {DATABASE}"], database="")
        for start in range(0, len(tables), 200):
            mariadb(tables[start:start + 200])


def drop_schema(engine):
    if engine == "postgres":
        psql([f"DROP DATABASE IF EXISTS {DATABASE} WITH (FORCE)"], database=env("QV_TEST_PG_DATABASE"))
    else:
        mariadb([f"DROP DATABASE IF EXISTS {DATABASE}"], database="")


def profile_input(engine):
    prefix = "QV_TEST_PG_" if engine == "postgres" else "QV_TEST_MARIADB_"
    return {"name": "bench", "kind": "database", "dbEngine": engine, "dbTlsMode": "disable",
            "host": env(prefix + "HOST"), "port": int(env(prefix + "PORT")), "username": env(prefix + "USER"),
            "password": env(prefix + "PASSWORD"), "database": DATABASE}


def report(name, ours, reference):
    ours_median, ref_median = statistics.median(ours), statistics.median(reference)
    print(f"  {name:<28} ours {ours_median * 1000:9.2f} ms (best {min(ours) * 1000:8.2f})   "
          f"reference {ref_median * 1000:9.2f} ms (best {min(reference) * 1000:8.2f})   "
          f"ratio {ours_median / ref_median:5.2f} (best {min(ours) / min(reference):5.2f})")


def bench_engine(headless, engine):
    print(f"== {engine}: {TABLES} tables of {COLUMNS} columns, load {os.getloadavg()[0]:.1f}")
    create_schema(engine)
    try:
        profile = headless.timed_call("create_profile", {"input": profile_input(engine)})[0]["id"]
        headless.timed_call("db_connect", {"profileId": profile})
        reference = psql if engine == "postgres" else mariadb
        tables_sql = PG_TABLES if engine == "postgres" else MY_TABLES
        completion_sql = ([PG_SCHEMAS, PG_ROUTINES, PG_OBJECTS] if engine == "postgres" else [MY_ROUTINES, MY_OBJECTS])
        ours_tables, ref_tables, ours_completion, ref_completion = [], [], [], []
        for _ in range(REPEAT):
            answer, elapsed = headless.timed_call("db_list_tables", {"profileId": profile})
            assert len(answer) == TABLES
            ours_tables.append(elapsed)
            ref_tables.append(sum(reference([tables_sql])))
            answer, elapsed = headless.timed_call("db_completion_catalog", {"profileId": profile})
            assert len(answer["objects"]) == TABLES
            ours_completion.append(elapsed)
            ref_completion.append(sum(reference(completion_sql)))
        report("db_list_tables", ours_tables, ref_tables)
        report("db_completion_catalog", ours_completion, ref_completion)

        hits, cold = [], []
        args = {"profileId": profile, "table": "t00042"}
        for _ in range(REPEAT):
            headless.timed_call("db_invalidate_metadata", {"profileId": profile})
            cold.append(headless.timed_call("db_table_details", args)[1])
            hits.append(min(headless.timed_call("db_table_details", args)[1] for _ in range(20)))
        print(f"  db_table_details cold {statistics.median(cold) * 1e6:9.0f} us, cache hit "
              f"{statistics.median(hits) * 1e6:7.0f} us (request to answer through the pipe), "
              f"ratio {statistics.median(cold) / statistics.median(hits):6.1f}")
        headless.timed_call("db_disconnect", {"profileId": profile})
    finally:
        drop_schema(engine)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    with tempfile.TemporaryDirectory() as data_dir:
        headless = Headless(sys.argv[1], data_dir)
        try:
            for engine in ("postgres", "mysql"):
                bench_engine(headless, engine)
        finally:
            headless.close()


if __name__ == "__main__":
    main()
