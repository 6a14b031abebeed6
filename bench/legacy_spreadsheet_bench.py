#!/usr/bin/env python3
"""Legacy workbook reading (XLS, ODS) through quorvalent-headless beside
LibreOffice and xlrd.

  bench/legacy_spreadsheet_bench.py path/to/quorvalent-headless

Cases (each printed with wall time, the tool's CPU time and peak resident
memory):
  - 100,000 rows x 20 columns as XLS (written by LibreOffice from an XLSX,
    65,536 rows per sheet): local_read_spreadsheet beside
    soffice --headless --convert-to csv (goal: time <= 0.5x) and beside
    xlrd reading every row (goal: time <= 0.2x);
  - the same rows as ODS (LibreOffice), beside soffice (goal: <= 0.5x);
  - an ODS of one cell followed by a million repeated empty rows: time and
    peak memory, which stays flat;
  - an ODS whose one cell of a MiB of text is repeated over the whole shown
    window: refused at the view's text allowance, time and peak memory.
QV_BENCH_REPEAT (default 3) runs of each, ours and the references taking
turns; medians are printed with the load average.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

from headless import Headless
from spreadsheet_bench import PYTHON, REPEAT, python_run, soffice_run

# XLS sheets hold 65,536 rows: the rows are split over sheets of that size.
WRITE_XLSX = r"""
import sys, openpyxl
rows, path = int(sys.argv[1]), sys.argv[2]
wb = openpyxl.Workbook(write_only=True)
done = 0
while done < rows:
    ws = wb.create_sheet(f"Dados{done // 65536 + 1}")
    for r in range(done, min(rows, done + 65536)):
        # Integers and a few repeated texts, as an XLS of 100,000 rows under
        # the 25 MiB read limit holds them.
        ws.append([r * 20 + c if c % 5 else f"texto {r % 100} {c}" for c in range(20)])
    done = min(rows, done + 65536)
wb.save(path)
"""

READ_XLS = r"""
import sys, resource, xlrd
book = xlrd.open_workbook(sys.argv[1], on_demand=True)
n = 0
for i in range(book.nsheets):
    sheet = book.sheet_by_index(i)
    for r in range(sheet.nrows):
        n += len(sheet.row_values(r))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

ODS_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
    '<office:body><office:spreadsheet><table:table table:name="Folha">'
)
ODS_TAIL = '</table:table></office:spreadsheet></office:body></office:document-content>'

REPEATED_ROWS = ODS_HEAD + (
    '<table:table-row><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p>'
    '</table:table-cell></table:table-row>'
    '<table:table-row table:number-rows-repeated="1000000"><table:table-cell table:number-columns-repeated="1024"/>'
    '</table:table-row>'
) + ODS_TAIL

# A hundred thousand shown positions of one text of a MiB: about 100 GiB
# of view text declared in a few hundred bytes.
REPEATED_TEXT = ODS_HEAD + (
    '<table:table-row table:number-rows-repeated="2000">'
    '<table:table-cell office:value-type="string" table:number-columns-repeated="100">'
    '<text:p><text:s text:c="1048575"/>x</text:p></table:table-cell></table:table-row>'
) + ODS_TAIL


def ours(program, root, path):
    """Seconds until the answer, the tool's CPU seconds for the read, its
    peak resident KiB, and the error text of a refused read (else None)."""
    tool = Headless(program)
    try:
        tool.call("local_authorize_root", {"root": root})
        cpu = tool.cpu_seconds()
        start = time.perf_counter()
        try:
            answer, seconds = tool.timed_call("local_read_spreadsheet", {"root": root, "path": path})
            assert answer["sheets"], "no sheet read"
            error = None
        except RuntimeError as failure:
            # The error line is short: reading it costs next to nothing.
            seconds, error = time.perf_counter() - start, str(failure)
        cpu = tool.cpu_seconds() - cpu
        return seconds, cpu, tool.status_kib("VmHWM"), error
    finally:
        tool.close()


def ods_package(path, content):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet", zipfile.ZIP_STORED)
        z.writestr("content.xml", content, zipfile.ZIP_DEFLATED)


def load():
    return "load " + " ".join(open("/proc/loadavg").read().split()[:3])


def summary(name, size, mine, references):
    """One line per case: our medians, then each reference's and the ratio."""
    ms = lambda seconds: f"{seconds * 1000:.0f} ms"
    walls = [t for t, _, _, _ in mine]
    line = f"{name} ({size / 1048576:.1f} MiB): ours {ms(statistics.median(walls))}"
    line += f", CPU {ms(statistics.median(c for _, c, _, _ in mine))}"
    line += f", peak {statistics.median(k for _, _, k, _ in mine) / 1024:.0f} MiB"
    errors = {e for _, _, _, e in mine if e}
    if errors:
        line += f", refused: {errors.pop()}"
    for label, runs in references:
        reference = statistics.median(t for t, _ in runs)
        line += f"; {label} {ms(reference)} (time ratio {statistics.median(walls) / reference:.3f})"
        peaks = [k for _, k in runs if k]
        if peaks:
            line += f", peak {statistics.median(peaks) / 1024:.0f} MiB"
    print(f"{line} [{load()}]", flush=True)


def convert(path, work, extension, filter_name):
    profile = os.path.join(work, "lo-profile")
    out = os.path.join(work, "converted")
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to",
                    f"{extension}:{filter_name}", "--outdir", out, path], check=True, capture_output=True)
    return os.path.join(out, os.path.splitext(os.path.basename(path))[0] + "." + extension)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = os.path.abspath(sys.argv[1])
    work = os.path.realpath(tempfile.mkdtemp(prefix="qv-legacy-bench-"))
    try:
        source = os.path.join(work, "dados.xlsx")
        subprocess.run([PYTHON, "-c", WRITE_XLSX, "100000", source], check=True)
        xls = convert(source, work, "xls", "MS Excel 97")
        ods = convert(source, work, "ods", "calc8")

        # Ours and the references take turns, so a change of the machine's
        # load falls on all of them alike.
        mine, xlrd_runs, soffice_runs = [], [], []
        for _ in range(REPEAT):
            mine.append(ours(program, work, xls))
            xlrd_runs.append(python_run(READ_XLS, xls))
            soffice_runs.append((soffice_run(xls, work), 0))
        summary("100000x20 XLS", os.path.getsize(xls), mine,
                [("xlrd", xlrd_runs), ("soffice --convert-to csv", soffice_runs)])

        mine, soffice_runs = [], []
        for _ in range(REPEAT):
            mine.append(ours(program, work, ods))
            soffice_runs.append((soffice_run(ods, work), 0))
        summary("100000x20 ODS", os.path.getsize(ods), mine, [("soffice --convert-to csv", soffice_runs)])

        repeated = os.path.join(work, "repetidas.ods")
        ods_package(repeated, REPEATED_ROWS)
        summary("1 cell + 1,000,000 repeated empty rows ODS", os.path.getsize(repeated),
                [ours(program, work, repeated) for _ in range(REPEAT)], [])

        repeated = os.path.join(work, "texto-repetido.ods")
        ods_package(repeated, REPEATED_TEXT)
        summary("1 MiB cell repeated over 2000 x 100 ODS", os.path.getsize(repeated),
                [ours(program, work, repeated) for _ in range(REPEAT)], [])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
