#!/usr/bin/env python3
"""Spreadsheet saving through quorvalent-headless beside openpyxl and libzip.

  bench/spreadsheet_write_bench.py path/to/quorvalent-headless

Cases (each printed with wall time and peak resident memory):
  - 20,000 SetCell plus 100 InsertRows on a sheet of 100,000 cells (2,000
    rows x 50 columns) through local_write_spreadsheet (two saves, since one
    takes at most 20,000 patches), beside openpyxl
    loading the file, applying the same edits and saving it (goals: time
    <= 0.2x, peak RSS <= 0.5x);
  - one SetCell on an XLSX of about 25 MiB, beside libzip copying the same
    package unchanged entry by entry (goal: time <= 2x), and beside
    local_read_spreadsheet of that file: the save reads the new content back
    whole (its view is the answer), so one reading of the file is its floor.
QV_BENCH_REPEAT (default 3) runs of each, ours and the reference's taken in
turn; medians are printed with the CPU seconds of both sides (the tool's,
and the Python reference's as a child) and the load average at the start of
the case. The tool starts afresh for every run, so its peak
resident memory is that save's.
"""

import hashlib
import os
import resource
import statistics
import shutil
import subprocess
import sys
import tempfile
import time

from headless import Headless
from spreadsheet_bench import PYTHON, REPEAT, WRITE_XLSX, python_run, report
from spreadsheet_bench import ours as read_once

WRITE_GRID = r"""
import sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Dados")
for r in range(2000):
    ws.append([r * 50 + c + 0.5 if c % 3 else f"texto {r} {c}" for c in range(50)])
wb.save(sys.argv[1])
"""

# The batch both sides apply: cells spread over the grid, then rows
# inserted through it.
def edits():
    cells = [((i * 7919) % 2000, (i * 31) % 100, f"valor {i}" if i % 2 else i * 1.5) for i in range(20_000)]
    inserts = [((i * 37) % 1999, 1) for i in range(100)]
    return cells, inserts


EDIT_OPENPYXL = r"""
import sys, json, resource, openpyxl
cells, inserts = json.load(open(sys.argv[2]))
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Dados"]
for row, column, value in cells:
    ws.cell(row + 1, column + 1, value)
for index, count in inserts:
    ws.insert_rows(index + 1, count)
wb.save(sys.argv[3])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

# libzip through ctypes: every entry copied with its compressed data, the
# least any rewrite of the package can cost.
COPY_LIBZIP = r"""
import ctypes, sys, resource
z = ctypes.CDLL("libzip.so.4")
z.zip_open.restype = ctypes.c_void_p
z.zip_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
z.zip_get_num_entries.restype = ctypes.c_int64
z.zip_get_num_entries.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
z.zip_get_name.restype = ctypes.c_char_p
z.zip_get_name.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint32]
z.zip_source_zip.restype = ctypes.c_void_p
z.zip_source_zip.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int64]
z.zip_file_add.restype = ctypes.c_int64
z.zip_file_add.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32]
z.zip_close.argtypes = [ctypes.c_void_p]
err = ctypes.c_int()
src = z.zip_open(sys.argv[1].encode(), 16, ctypes.byref(err))   # ZIP_RDONLY
dst = z.zip_open(sys.argv[2].encode(), 1 | 8, ctypes.byref(err))  # ZIP_CREATE | ZIP_TRUNCATE
for i in range(z.zip_get_num_entries(src, 0)):
    part = z.zip_source_zip(dst, src, i, 4, 0, -1)                 # ZIP_FL_COMPRESSED
    assert z.zip_file_add(dst, z.zip_get_name(src, i, 0), part, 0) >= 0
assert z.zip_close(dst) == 0
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def cell_patch(row, column, value):
    return {"op": "setCell", "sheetId": "sheet-1", "sheetName": "Dados", "row": row, "column": column,
            "cell": {"value": value, "valueType": "string", "formula": None, "computedValue": None, "style": None}}


def ours(program, root, source, *batches):
    """Seconds of the saves and the tool's peak resident KiB; each run edits a
    fresh copy of `source`, one save per batch (a save takes at most 20,000
    patches). The CPU seconds of the saves go to CPU_SECONDS."""
    path = os.path.join(root, "livro.xlsx")
    shutil.copyfile(source, path)
    with open(path, "rb") as f:
        expected = hashlib.sha256(f.read()).hexdigest()
    tool = Headless(program)
    try:
        tool.call("local_authorize_root", {"root": root})
        total = 0.0
        cpu = tool.cpu_seconds()
        for patches in batches:
            answer, seconds = tool.timed_call("local_write_spreadsheet", {
                "root": root, "path": path, "expectedHash": expected, "patches": patches})
            assert answer["size"] > 0, "nothing written"
            expected = answer["preview"]["contentHash"]
            total += seconds
        CPU_SECONDS.append(tool.cpu_seconds() - cpu)
        return total, tool.status_kib("VmHWM")
    finally:
        tool.close()


CPU_SECONDS = []
REFERENCE_CPU_SECONDS = []


def reference(script, *args):
    """python_run, with the CPU seconds of the child added to
    REFERENCE_CPU_SECONDS."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = python_run(script, *args)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    REFERENCE_CPU_SECONDS.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return out


def interleaved(mine, theirs):
    """REPEAT runs of each, taken in turn."""
    a, b = [], []
    for _ in range(REPEAT):
        a.append(mine())
        b.append(theirs())
    return a, b


def case_header():
    CPU_SECONDS.clear()
    REFERENCE_CPU_SECONDS.clear()
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def cpu_note():
    note = f"; CPU seconds (medians): ours {statistics.median(CPU_SECONDS):.2f}"
    if REFERENCE_CPU_SECONDS:
        theirs = statistics.median(REFERENCE_CPU_SECONDS)
        note += f", reference {theirs:.2f} (ratio {statistics.median(CPU_SECONDS) / theirs:.3f})"
    return note


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = os.path.abspath(sys.argv[1])
    work = os.path.realpath(tempfile.mkdtemp(prefix="qv-spreadsheet-write-bench-"))
    try:
        import json
        grid = os.path.join(work, "grade.xlsx")
        subprocess.run([PYTHON, "-c", WRITE_GRID, grid], check=True)
        cells, inserts = edits()
        batch = os.path.join(work, "edits.json")
        with open(batch, "w") as out:
            json.dump([cells, inserts], out)
        set_cells = [cell_patch(r, c, v) for r, c, v in cells]
        insert_rows = [{"op": "insertRows", "sheetId": "sheet-1", "sheetName": "Dados", "index": i, "count": n}
                       for i, n in inserts]
        load = case_header()
        mine, theirs = interleaved(lambda: ours(program, work, grid, set_cells, insert_rows),
                                   lambda: reference(EDIT_OPENPYXL, grid, batch, os.path.join(work, "openpyxl.xlsx")))
        report("20,000 SetCell + 100 InsertRows on 100,000 cells vs openpyxl", os.path.getsize(grid), mine, theirs,
               "openpyxl")
        print(f"  ({load}{cpu_note()})", flush=True)

        big = os.path.join(work, "grande.xlsx")
        subprocess.run([PYTHON, "-c", WRITE_XLSX, "350000", big], check=True)
        one = [cell_patch(0, 0, "editada")]
        load = case_header()
        mine, theirs = interleaved(lambda: ours(program, work, big, one),
                                   lambda: reference(COPY_LIBZIP, big, os.path.join(work, "copia.xlsx")))
        report("one SetCell on a 25 MiB XLSX vs libzip copying it", os.path.getsize(big), mine, theirs, "libzip copy")
        print(f"  ({load}{cpu_note()})", flush=True)
        load = case_header()
        mine, theirs = interleaved(lambda: ours(program, work, big, one), lambda: read_once(program, work, big))
        report("one SetCell on a 25 MiB XLSX vs reading it once", os.path.getsize(big), mine, theirs,
               "local_read_spreadsheet")
        print(f"  ({load}{cpu_note()})", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
