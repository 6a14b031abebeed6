#!/usr/bin/env python3
"""Scripts and transaction sessions beside the engines' own command-line
clients, on the servers of scripts/test-services.

  scripts   10,000 INSERTs as 20 scripts of 500 statements through
            db_execute_script, beside `psql -f` and `mariadb <` running the
            same 10,000 statements from one file;
  session   1,000 INSERTs through db_execute inside one transaction session
            (begin, 1,000 calls, commit), beside psql running the same
            statements between BEGIN and COMMIT from one file.

Runs alternate with the reference QV_BENCH_REPEAT times (default 3); medians
and best runs are printed with the load average.

  bench/db_scripts_bench.py path/to/quorvalent-headless   (QV_TEST_PG_*, QV_TEST_MARIADB_* exported)
"""

import os
import subprocess
import sys
import tempfile

from headless import Headless, service_env
from headless import compare as compare_paired

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))


def env(name):
    return service_env(name, "db_scripts_bench")


def compare(name, ours, reference):
    compare_paired(name, ours, reference, REPEAT)


def main():
    binary = sys.argv[1]
    pg = {k: env(f"QV_TEST_PG_{k}") for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    my = {k: env(f"QV_TEST_MARIADB_{k}") for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    pg_env = dict(os.environ, PGPASSWORD=pg["PASSWORD"])
    psql = ["psql", "-q", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-d", pg["DATABASE"]]
    mariadb = ["mariadb", "-h", my["HOST"], "-P", my["PORT"], "-u", my["USER"], f"-p{my['PASSWORD']}", my["DATABASE"]]
    with tempfile.TemporaryDirectory() as folder:
        headless = Headless(binary, os.path.join(folder, "data"))
        ids = {}
        for engine, login in (("postgres", pg), ("mysql", my)):
            profile = {"name": engine, "kind": "database", "dbEngine": engine, "dbTlsMode": "disable",
                       "host": login["HOST"], "port": int(login["PORT"]), "username": login["USER"],
                       "password": login["PASSWORD"], "database": login["DATABASE"]}
            ids[engine] = headless.call("create_profile", {"input": profile})["id"]
            headless.call("db_connect", {"profileId": ids[engine]})
        counter = [0]

        def next_id():
            counter[0] += 1
            return f"b{counter[0]}"

        def script(engine, sql):
            result = headless.call("db_execute_script", {"profileId": ids[engine], "executionId": next_id(),
                                                         "sql": sql, "confirmed": True})
            assert result["status"] == "succeeded", result["status"]

        statements = [f"INSERT INTO bench_script (n, note) VALUES ({n}, 'row {n}');" for n in range(10000)]
        scripts = ["\n".join(statements[i:i + 500]) for i in range(0, len(statements), 500)]
        whole = os.path.join(folder, "whole.sql")
        with open(whole, "w") as out:
            out.write("\n".join(statements) + "\n")
        for engine, reference in (("postgres", lambda: subprocess.run(psql + ["-f", whole], env=pg_env,
                                                                        stdout=subprocess.DEVNULL, check=True)),
                                  ("mysql", lambda: subprocess.run(mariadb, stdin=open(whole),
                                                                   stdout=subprocess.DEVNULL, check=True))):
            script(engine, "DROP TABLE IF EXISTS bench_script; CREATE TABLE bench_script (n int, note text);")
            compare(f"10,000 statements as 20 scripts on {engine}", lambda: [script(engine, s) for s in scripts],
                    reference)
            script(engine, "DROP TABLE bench_script;")

        session_statements = [f"INSERT INTO bench_session (n) VALUES ({n})" for n in range(1000)]
        in_transaction = os.path.join(folder, "session.sql")
        with open(in_transaction, "w") as out:
            out.write("BEGIN;\n" + ";\n".join(session_statements) + ";\nCOMMIT;\n")
        script("postgres", "DROP TABLE IF EXISTS bench_session; CREATE TABLE bench_session (n int);")

        def session():
            transaction = next_id()
            headless.call("db_begin_transaction", {"profileId": ids["postgres"], "transactionId": transaction})
            for sql in session_statements:
                headless.call("db_execute", {"profileId": ids["postgres"], "executionId": next_id(), "sql": sql,
                                             "transactionId": transaction})
            headless.call("db_commit_transaction", {"profileId": ids["postgres"], "transactionId": transaction})

        compare("1,000 db_execute in one session on postgres", session,
                lambda: subprocess.run(psql + ["-f", in_transaction], env=pg_env, stdout=subprocess.DEVNULL,
                                       check=True))
        script("postgres", "DROP TABLE bench_session;")
        headless.close()


if __name__ == "__main__":
    main()
