#!/usr/bin/env python3
"""What the client libraries themselves hold of one row of long values: the
floor under quorvalent-headless's peak for the same reads in
bench/db_huge_value_memory_bench.py. Each read runs in a process of its own
that loads only the library (through ctypes), runs the statement as the
application's driver does and reads every value of the first row where the
library holds it; its peak RSS (VmHWM) is printed.

  sqlite_row       one row of 10 texts of 90 MB (printf)
  sqlite_row_blob  one row of 10 blobs of 90 MB
  postgres_row     one row of 10 texts of 80 MB (libpq, single-row mode)
  postgres_json    one json_agg value of about 69 MB
  mariadb_row      one row of 10 texts of 80 MB (libmariadb, unbuffered)

  bench/db_client_floor.py [name...]   (QV_TEST_PG_* and QV_TEST_MARIADB_* exported)
"""

import ctypes
import os
import subprocess
import sys

from db_huge_value_memory_bench import READS, mariadb_packet, server_login

MIB = 1024 * 1024


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0


def read_sqlite(sql):
    lib = ctypes.CDLL("libsqlite3.so.0")
    lib.sqlite3_column_text.restype = ctypes.c_void_p
    lib.sqlite3_column_blob.restype = ctypes.c_void_p
    db, stmt = ctypes.c_void_p(), ctypes.c_void_p()
    lib.sqlite3_open(b":memory:", ctypes.byref(db))
    lib.sqlite3_prepare_v2(db, sql.encode(), -1, ctypes.byref(stmt), None)
    if lib.sqlite3_step(stmt) != 100:
        raise SystemExit("no row")
    total = 0
    for i in range(lib.sqlite3_column_count(stmt)):
        # Read as the driver reads it: texts as UTF-8, blobs as stored.
        (lib.sqlite3_column_text if lib.sqlite3_column_type(stmt, i) == 3 else lib.sqlite3_column_blob)(stmt, i)
        total += lib.sqlite3_column_bytes(stmt, i)
    return total


def read_postgres(sql):
    lib = ctypes.CDLL("libpq.so.5")
    lib.PQconnectdb.restype = ctypes.c_void_p
    lib.PQgetResult.restype = ctypes.c_void_p
    login = server_login("postgres")
    conninfo = (f"host={login['HOST']} port={login['PORT']} user={login['USER']} "
                f"password={login['PASSWORD']} dbname={login['DATABASE']}")
    conn = ctypes.c_void_p(lib.PQconnectdb(conninfo.encode()))
    lib.PQsendQuery(conn, sql.encode())
    lib.PQsetSingleRowMode(conn)
    row = ctypes.c_void_p(lib.PQgetResult(conn))
    return sum(lib.PQgetlength(row, 0, i) for i in range(lib.PQnfields(row)))


def read_mariadb(sql):
    lib = ctypes.CDLL("libmariadb.so.3")
    lib.mysql_init.restype = ctypes.c_void_p
    lib.mysql_real_connect.restype = ctypes.c_void_p
    lib.mysql_use_result.restype = ctypes.c_void_p
    lib.mysql_fetch_row.restype = ctypes.c_void_p
    lib.mysql_fetch_lengths.restype = ctypes.POINTER(ctypes.c_ulong)
    lib.mysql_real_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                       ctypes.c_char_p, ctypes.c_uint, ctypes.c_char_p, ctypes.c_ulong]
    lib.mysql_real_query.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong]
    for name in ("mysql_use_result", "mysql_error"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    for name in ("mysql_fetch_row", "mysql_fetch_lengths", "mysql_num_fields"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.mysql_error.restype = ctypes.c_char_p
    login = server_login("mysql")
    mysql = ctypes.c_void_p(lib.mysql_init(None))
    if not lib.mysql_real_connect(mysql, login["HOST"].encode(), login["USER"].encode(), login["PASSWORD"].encode(),
                                  login["DATABASE"].encode(), int(login["PORT"]), None, 0):
        raise SystemExit(f"no connection: {lib.mysql_error(mysql)}")
    if lib.mysql_real_query(mysql, sql.encode(), len(sql.encode())) != 0:
        raise SystemExit(f"query failed: {lib.mysql_error(mysql)}")
    result = ctypes.c_void_p(lib.mysql_use_result(mysql))
    lib.mysql_fetch_row(result)
    lengths = lib.mysql_fetch_lengths(result)
    return sum(lengths[i] for i in range(lib.mysql_num_fields(result)))


def child(name):
    engine, sql = READS[name]
    before = status_mib("VmRSS")
    total = {"sqlite": read_sqlite, "postgres": read_postgres, "mysql": read_mariadb}[engine](sql)
    print(f"{name}: values {total / MIB:.0f} MiB; RSS before {before:.0f} MiB, "
          f"peak {status_mib('VmHWM'):.0f} MiB (+{status_mib('VmHWM') - before:.0f})", flush=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    names = sys.argv[1:] or ["sqlite_row", "sqlite_row_blob", "postgres_row", "postgres_json", "mariadb_row"]
    for name in names:
        engine = READS[name][0]
        if engine != "sqlite" and not server_login(engine):
            print(f"{name}: its server is not set up; start scripts/test-services first")
            continue
        restore = mariadb_packet(server_login(engine)) if engine == "mysql" else None
        if restore:
            mariadb_packet(server_login(engine), 1024 * MIB)
        try:
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name], check=False)
        finally:
            if restore:
                mariadb_packet(server_login(engine), restore)


if __name__ == "__main__":
    main()
