#!/usr/bin/env python3
"""What a warm psql takes for the agent's read of bench/agent_query_bench.cpp:
one psql, connected once, reads the same statement from a pipe again and
again; the mean time of one statement, its rows read back whole, in
milliseconds. The floor beside BM_AgentDatabaseQuery/0/0 (the same text on
the same server, plain, writable).

  bench/psql_pipe_floor.py [ROWS] [ROUNDS]   (QV_TEST_PG_* exported)
"""

import os
import subprocess
import sys
import time


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    env = dict(os.environ, PGPASSWORD=os.environ["QV_TEST_PG_PASSWORD"], PGSSLMODE="disable")
    psql = subprocess.Popen(
        ["psql", "-X", "-q", "-A", "-t", "-h", os.environ["QV_TEST_PG_HOST"], "-p", os.environ["QV_TEST_PG_PORT"],
         "-U", os.environ["QV_TEST_PG_USER"], "-d", os.environ["QV_TEST_PG_DATABASE"]],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
    sql = (f"SELECT s.n, lower('Valor ' || s.n), round(s.n / 3.0, 2) FROM generate_series(1, {rows}) AS s(n) "
           "ORDER BY s.n;\n\\echo qv-end\n")

    def once():
        psql.stdin.write(sql)
        psql.stdin.flush()
        while psql.stdout.readline().rstrip("\n") != "qv-end":
            pass

    for _ in range(20):
        once()
    start = time.perf_counter()
    for _ in range(rounds):
        once()
    elapsed = time.perf_counter() - start
    psql.stdin.close()
    psql.wait()
    print(f"psql on a pipe, {rows} rows: {elapsed / rounds * 1000:.3f} ms a statement ({rounds} rounds)")


if __name__ == "__main__":
    main()
