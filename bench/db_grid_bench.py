#!/usr/bin/env python3
"""The data grid beside the engines' own command-line clients, on the servers
of scripts/test-services.

  pages     a 1,000,000-row table, pages of 100 rows at offsets 0 and 500,000,
            without and with a filter, through db_read_table_page beside the
            page's own SELECT (with the values written in) in `psql -At -c`
            and `mariadb -N -e`, and in the same clients kept running as one
            session each (no start or login per page). Beside a warm client
            a page is timed until its answer's line has arrived, with the
            request's line made ahead: the client's output is read and not
            parsed, so Python's JSON work on either line is the benchmark's
            own cost. These pairs are many (QV_BENCH_WARM_PAIRS, default
            200), a page taking a fraction of a millisecond;
  check     the statement every PostgreSQL page runs first, to read the
            table's live columns, and the first page's SELECT, as a libpq
            client in one process runs them (pgbench, prepared): the SELECT
            alone, and the two in one pipeline as db_read_table_page sends
            them. What the two cost over the one is the page's own work that
            a warm psql running the SELECT alone does not have;
  big       the first page of a 10-million-row PostgreSQL table sorted by its
            key, beside the same SELECT in psql;
  update    db_update_cell (table details cached after the first call) beside
            psql running the same UPDATE in a transaction.

The tables are made server side (generate_series, MariaDB's sequence tables)
and dropped at the end. Runs alternate with the reference QV_BENCH_REPEAT
times (default 5); medians and best runs are printed with the load average.
With QV_BENCH_DB_DELAY_MS set, ours and the clients alike reach both servers
through bench/sftp_transfer_delay_relay.py, which holds every chunk that
many milliseconds each way: a link with round trips of a real network.

  bench/db_grid_bench.py path/to/quorvalent-headless   (QV_TEST_PG_*, QV_TEST_MARIADB_* exported)
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from headless import Headless, WarmClient, service_env
from headless import compare as compare_paired

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "5"))
WARM_PAIRS = int(os.environ.get("QV_BENCH_WARM_PAIRS", "200"))
ROWS = int(os.environ.get("QV_BENCH_GRID_ROWS", "1000000"))
BIG_ROWS = int(os.environ.get("QV_BENCH_DB_BIG_ROWS", "10000000"))
PAGE = 100


def env(name):
    return service_env(name, "db_grid_bench")


def compare(name, ours, reference, repeat=REPEAT, ours_timed=False):
    compare_paired(name, ours, reference, repeat, ours_timed=ours_timed)


# The catalog read of every PostgreSQL page: the table's columns as they are
# now, so that a page is checked against them before its SELECT is built.
PG_COLUMNS = (
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), COALESCE((SELECT pg_catalog.string_agg(e.enumlabel, "
    "pg_catalog.chr(31) ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e WHERE e.enumtypid OPERATOR(pg_catalog.=) "
    "a.atttypid), '') FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) "
    "a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace LEFT JOIN "
    "pg_catalog.pg_attrdef d ON d.adrelid OPERATOR(pg_catalog.=) a.attrelid AND d.adnum OPERATOR(pg_catalog.=) "
    "a.attnum WHERE n.nspname OPERATOR(pg_catalog.=) :schema AND c.relname OPERATOR(pg_catalog.=) :table AND a.attnum "
    "OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped ORDER BY a.attnum")


def pgbench_latency_ms(pg, pg_env, script, variables, seconds=3):
    """pgbench's average latency in ms of `script` run prepared, one client;
    its :name variables, set from `variables`, are bound as parameters."""
    with tempfile.NamedTemporaryFile("w", suffix=".sql") as file:
        file.write(script)
        file.flush()
        defines = [f"-D{name}={value}" for name, value in variables.items()]
        out = subprocess.run(["pgbench", "-n", "-M", "prepared", "-T", str(seconds),
                              *defines, "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-f", file.name,
                              pg["DATABASE"]], env=pg_env, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("latency average = "):
            return float(line.split()[3])
    raise RuntimeError("pgbench gave no latency")


def column_check_cost(pg, pg_env, table, select):
    """Median latencies of the page's SELECT alone and of the column check
    and the SELECT in one pipeline, interleaved REPEAT times."""
    # The schema and the table go as parameters, as the page binds them.
    variables = {"schema": "public", "table": table}
    alone, both = [], []
    for _ in range(REPEAT):
        alone.append(pgbench_latency_ms(pg, pg_env, select + "\n", variables))
        both.append(pgbench_latency_ms(pg, pg_env, f"\\startpipeline\n{PG_COLUMNS};\n{select}\n\\endpipeline\n",
                                       variables))
    a, b = statistics.median(alone), statistics.median(both)
    print(f"first page's SELECT on postgres in pgbench: alone {a:.3f} ms, after the column check in one pipeline "
          f"{b:.3f} ms (+{b - a:.3f} ms, {b / a:.2f}x), load {os.getloadavg()[0]:.1f}")


def delayed(login, delay_ms, relays):
    """`login` reached through a relay that delays each way by `delay_ms`."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    relay = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sftp_transfer_delay_relay.py")
    relays.append(subprocess.Popen([sys.executable, relay, str(port), login["PORT"], delay_ms]))
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        raise RuntimeError("the delaying relay did not start")
    return dict(login, HOST="127.0.0.1", PORT=str(port))


def main():
    relays = []
    try:
        run(sys.argv[1], relays)
    finally:
        for relay in relays:
            relay.terminate()
            relay.wait()


def run(binary, relays):
    pg = {k: env(f"QV_TEST_PG_{k}") for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    my = {k: env(f"QV_TEST_MARIADB_{k}") for k in ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")}
    delay_ms = os.environ.get("QV_BENCH_DB_DELAY_MS")
    if delay_ms:
        pg, my = delayed(pg, delay_ms, relays), delayed(my, delay_ms, relays)
        print(f"every server round trip delayed by {2 * float(delay_ms):g} ms")
    pg_env = dict(os.environ, PGPASSWORD=pg["PASSWORD"])
    clients = {
        "postgres": lambda sql: ["psql", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-d", pg["DATABASE"],
                                 "-At", "-c", sql],
        "mysql": lambda sql: ["mariadb", "-h", my["HOST"], "-P", my["PORT"], "-u", my["USER"], f"-p{my['PASSWORD']}",
                              my["DATABASE"], "-N", "-e", sql],
    }
    databases = {"postgres": pg["DATABASE"], "mysql": my["DATABASE"]}

    def client(engine, sql):
        subprocess.run(clients[engine](sql), env=pg_env, stdout=subprocess.DEVNULL, check=True)

    warm = {
        "postgres": WarmClient(["psql", "-X", "-q", "-At", "-h", pg["HOST"], "-p", pg["PORT"], "-U", pg["USER"], "-d",
                                pg["DATABASE"]], r"\echo qv-bench-done", env=pg_env),
        # -n: each statement's output is flushed as it ends.
        "mysql": WarmClient(["mariadb", "-N", "-B", "-n", "-h", my["HOST"], "-P", my["PORT"], "-u", my["USER"],
                             f"-p{my['PASSWORD']}", my["DATABASE"]], "SELECT 'qv-bench-done';"),
    }

    with tempfile.TemporaryDirectory() as folder:
        headless = Headless(binary, os.path.join(folder, "data"))
        ids = {}
        for engine, login in (("postgres", pg), ("mysql", my)):
            profile = {"name": engine, "kind": "database", "dbEngine": engine, "dbTlsMode": "disable",
                       "host": login["HOST"], "port": int(login["PORT"]), "username": login["USER"],
                       "password": login["PASSWORD"], "database": login["DATABASE"]}
            ids[engine] = headless.call("create_profile", {"input": profile})["id"]
            headless.call("db_connect", {"profileId": ids[engine]})

        def page_args(engine, table, offset, filters):
            request = {"database": databases[engine], "table": table, "pageSize": PAGE, "offset": offset,
                       "sorts": [{"column": "id", "direction": "asc"}], "filters": filters}
            return {"profileId": ids[engine], "request": request}

        def page(engine, table, offset, filters):
            return headless.call("db_read_table_page", page_args(engine, table, offset, filters))

        def beside_warm_client(name, engine, table, offset, filters, sql):
            line = headless.request("db_read_table_page", page_args(engine, table, offset, filters))
            compare(f"{name}, warm client", lambda: headless.timed_call("db_read_table_page", None, line)[1],
                    lambda: warm[engine].run(sql), WARM_PAIRS, ours_timed=True)

        client("postgres", "DROP TABLE IF EXISTS bench_grid")
        client("postgres", "CREATE TABLE bench_grid (id int PRIMARY KEY, name text, n int); INSERT INTO bench_grid "
                           f"SELECT g, md5(g::text), g % 1000 FROM generate_series(1, {ROWS}) g")
        client("mysql", "DROP TABLE IF EXISTS bench_grid")
        client("mysql", "CREATE TABLE bench_grid (id int PRIMARY KEY, name text, n int); INSERT INTO bench_grid "
                        f"SELECT seq, MD5(seq), seq % 1000 FROM seq_1_to_{ROWS}")
        quote = {"postgres": '"', "mysql": "`"}
        number_cast = {"postgres": "NUMERIC", "mysql": "DECIMAL(65, 30)"}
        for engine in ("postgres", "mysql"):
            q = quote[engine]
            for offset in (0, ROWS // 2):
                for filtered in (False, True):
                    filters = [{"column": "n", "operator": "lt", "value": {"kind": "number", "value": "500"}}] \
                        if filtered else []
                    less = "OPERATOR(pg_catalog.<)" if engine == "postgres" else "<"
                    where = f" WHERE CAST({q}n{q} AS {number_cast[engine]}) {less} CAST(500 AS {number_cast[engine]})" \
                        if filtered else ""
                    offset_rows = offset // 2 if filtered else offset
                    sql = (f"SELECT {q}id{q}, {q}name{q}, {q}n{q} FROM {q}bench_grid{q}{where} ORDER BY {q}id{q} ASC "
                           f"LIMIT {PAGE + 1} OFFSET {offset_rows};")
                    assert len(page(engine, "bench_grid", offset_rows, filters)["rows"]) == PAGE
                    name = f"page of {PAGE} at offset {offset_rows}{' filtered' if filtered else ''} on {engine}"
                    compare(name, lambda: page(engine, "bench_grid", offset_rows, filters), lambda: client(engine, sql))
                    beside_warm_client(name, engine, "bench_grid", offset_rows, filters, sql)
                    if engine == "postgres" and offset_rows == 0 and not filtered:
                        column_check_cost(pg, pg_env, "bench_grid", sql)

        # One cell written back and forth: the details come from the cache
        # after the first call.
        values = ["alpha", "beta"]
        state = {"at": 0}
        first = page("postgres", "bench_grid", 0, [])["rows"][0]
        state["value"] = first[1]

        def update_cell():
            new = values[state["at"] % 2]
            state["at"] += 1
            headless.call("db_update_cell", {"profileId": ids["postgres"], "input": {
                "table": "bench_grid", "column": "name", "value": new, "valueMode": "value",
                "originalValue": state["value"], "primaryKey": {"id": "1"}}})
            state["value"] = new

        update_cell()
        reference_values = ["gamma", "delta"]
        reference_state = {"at": 0}

        def update_in_psql():
            new = reference_values[reference_state["at"] % 2]
            reference_state["at"] += 1
            client("postgres", f"BEGIN; UPDATE bench_grid SET name = CAST('{new}' AS text) WHERE (id::pg_catalog.text "
                               f"OPERATOR(pg_catalog.=) '2' OR (id::pg_catalog.text IS NULL AND '2' IS NULL)) AND "
                               f"(name::pg_catalog.text OPERATOR(pg_catalog.=) name OR (name::pg_catalog.text IS NULL "
                               f"AND name IS NULL)); COMMIT;")

        compare("db_update_cell on postgres", update_cell, update_in_psql)
        client("postgres", "DROP TABLE bench_grid")
        client("mysql", "DROP TABLE bench_grid")

        client("postgres", "DROP TABLE IF EXISTS bench_grid_big")
        client("postgres", "CREATE TABLE bench_grid_big AS SELECT g AS id, md5(g::text) AS h FROM "
                           f"generate_series(1, {BIG_ROWS}) g; ALTER TABLE bench_grid_big ADD PRIMARY KEY (id)")
        big_sql = 'SELECT "id", "h" FROM "bench_grid_big" ORDER BY "id" ASC LIMIT 101 OFFSET 0;'
        compare(f"first page of {BIG_ROWS} rows by key on postgres", lambda: page("postgres", "bench_grid_big", 0, []),
                lambda: client("postgres", big_sql))
        beside_warm_client(f"first page of {BIG_ROWS} rows by key on postgres", "postgres", "bench_grid_big", 0, [],
                           big_sql)
        client("postgres", "DROP TABLE bench_grid_big")
        headless.close()
    for session in warm.values():
        session.close()


if __name__ == "__main__":
    main()
