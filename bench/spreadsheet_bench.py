#!/usr/bin/env python3
"""Spreadsheet reading through quorvalent-headless beside openpyxl,
LibreOffice and Python's csv module.

  bench/spreadsheet_bench.py path/to/quorvalent-headless

Cases (each printed with wall time and peak resident memory):
  - a 100,000-row x 20-column XLSX written by openpyxl (write-only):
    local_read_spreadsheet beside openpyxl load_workbook(read_only=True)
    iterating every row (goals: time <= 0.2x, peak RSS <= 1.5x) and beside
    soffice --headless --convert-to csv (goal: time <= 0.5x);
  - an XLSX of about 25 MiB, the same way;
  - a CSV of about 25 MiB beside Python's csv module reading every row
    (goal: time <= 0.3x).
QV_BENCH_REPEAT (default 3) runs of each, ours and the references taking
turns; medians and the load average are printed. QV_BENCH_CASES picks cases
(comma-separated among 100000x20, csv, 25MiB; default all). The tool starts afresh for
every run, so its peak resident memory is that read's.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from headless import Headless

PYTHON = "/usr/bin/python3"  # Debian's, which has openpyxl
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))

WRITE_XLSX = r"""
import sys, openpyxl
rows, path = int(sys.argv[1]), sys.argv[2]
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Dados")
for r in range(rows):
    ws.append([r * 20 + c + 0.25 if c % 4 else f"texto {r} {c}" for c in range(20)])
wb.save(path)
"""

READ_XLSX = r"""
import sys, resource, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        n += len(row)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

READ_CSV = r"""
import sys, csv, resource
n = 0
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.reader(f):
        n += len(row)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def python_run(script, *args):
    """Seconds and peak resident KiB of a Python reference run."""
    start = time.perf_counter()
    out = subprocess.run([PYTHON, "-c", script, *args], check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - start, int(out.strip().splitlines()[-1])


def soffice_run(path, work):
    profile = os.path.join(work, "lo-profile")
    out = os.path.join(work, "lo-out")
    start = time.perf_counter()
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "csv",
                    "--outdir", out, path], check=True, capture_output=True)
    return time.perf_counter() - start


def ours(program, root, path):
    """Seconds until the answer and the tool's peak resident KiB."""
    tool = Headless(program)
    try:
        tool.call("local_authorize_root", {"root": root})
        answer, seconds = tool.timed_call("local_read_spreadsheet", {"root": root, "path": path})
        assert answer["sheets"], "no sheet read"
        return seconds, tool.status_kib("VmHWM")
    finally:
        tool.close()


def report(name, size, mine, theirs, label):
    m_time = statistics.median(t for t, _ in mine)
    m_rss = statistics.median(k for _, k in mine)
    line = f"{name} ({size / 1048576:.1f} MiB): ours {m_time * 1000:.0f} ms, peak {m_rss / 1024:.0f} MiB"
    if theirs:
        r_time = statistics.median(t for t, _ in theirs)
        rss = [k for _, k in theirs if k]
        line += f"; {label} {r_time * 1000:.0f} ms (time ratio {m_time / r_time:.3f})"
        if rss:
            r_rss = statistics.median(rss)
            line += f", peak {r_rss / 1024:.0f} MiB (memory ratio {m_rss / r_rss:.2f})"
    line += f"; load {os.getloadavg()[0]:.1f}"
    print(line, flush=True)


def xlsx_case(program, work, name, rows, with_soffice=True):
    path = os.path.join(work, f"{name}.xlsx")
    subprocess.run([PYTHON, "-c", WRITE_XLSX, str(rows), path], check=True)
    size = os.path.getsize(path)
    soffice = with_soffice and shutil.which("soffice")
    mine, openpyxl_runs, soffice_runs = [], [], []
    for _ in range(REPEAT):
        mine.append(ours(program, work, path))
        openpyxl_runs.append(python_run(READ_XLSX, path))
        if soffice:
            soffice_runs.append((soffice_run(path, work), 0))
    report(f"{name} vs openpyxl read-only", size, mine, openpyxl_runs, "openpyxl")
    if soffice:
        report(f"{name} vs soffice --convert-to csv", size, mine, soffice_runs, "soffice")


def csv_case(program, work):
    path = os.path.join(work, "dados.csv")
    with open(path, "w", encoding="utf-8", newline="") as out:
        r = 0
        while out.tell() < 25 * 1048576 - 4096:
            out.write(",".join(f"\"campo {r} {c}, com vírgula\"" if c % 5 == 0 else str(r * 7 + c) for c in range(20)))
            out.write("\r\n")
            r += 1
    size = os.path.getsize(path)
    mine, csv_runs = [], []
    for _ in range(REPEAT):
        mine.append(ours(program, work, path))
        csv_runs.append(python_run(READ_CSV, path))
    report("25 MiB CSV vs Python csv", size, mine, csv_runs, "python csv")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = os.path.abspath(sys.argv[1])
    cases = os.environ.get("QV_BENCH_CASES", "100000x20,csv,25MiB").split(",")
    work = os.path.realpath(tempfile.mkdtemp(prefix="qv-spreadsheet-bench-"))
    try:
        if "100000x20" in cases:
            xlsx_case(program, work, "100000x20", 100_000)
        if "csv" in cases:
            csv_case(program, work)
        if "25MiB" in cases:
            # About 25 MiB with the same row shape.
            xlsx_case(program, work, "25MiB", 350_000)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
