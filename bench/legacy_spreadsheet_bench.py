#!/usr/bin/env python3
"""Legacy workbook reading (XLS, ODS) through quorvalent-headless beside
LibreOffice and xlrd.

  bench/legacy_spreadsheet_bench.py path/to/quorvalent-headless

Cases (each printed with wall time and peak resident memory):
  - 100,000 rows x 20 columns as XLS (written by LibreOffice from an XLSX,
    65,536 rows per sheet): local_read_spreadsheet beside
    soffice --headless --convert-to csv (goal: time <= 0.5x) and beside
    xlrd reading every row (goal: time <= 0.2x);
  - the same rows as ODS (LibreOffice), beside soffice (goal: <= 0.5x);
  - an ODS of one cell followed by a million repeated empty rows: time and
    peak memory, which stays flat.
QV_BENCH_REPEAT (default 3) runs of each; medians are printed.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

from spreadsheet_bench import PYTHON, REPEAT, ours, python_run, report, soffice_run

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

REPEATED_ROWS = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
    '<office:body><office:spreadsheet><table:table table:name="Folha">'
    '<table:table-row><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p>'
    '</table:table-cell></table:table-row>'
    '<table:table-row table:number-rows-repeated="1000000"><table:table-cell table:number-columns-repeated="1024"/>'
    '</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>'
)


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

        size = os.path.getsize(xls)
        mine = [ours(program, work, xls) for _ in range(REPEAT)]
        report("100000x20 XLS vs xlrd", size, mine, [python_run(READ_XLS, xls) for _ in range(REPEAT)], "xlrd")
        report("100000x20 XLS vs soffice --convert-to csv", size, mine,
               [(soffice_run(xls, work), 0) for _ in range(REPEAT)], "soffice")

        size = os.path.getsize(ods)
        mine = [ours(program, work, ods) for _ in range(REPEAT)]
        report("100000x20 ODS vs soffice --convert-to csv", size, mine,
               [(soffice_run(ods, work), 0) for _ in range(REPEAT)], "soffice")

        repeated = os.path.join(work, "repetidas.ods")
        with zipfile.ZipFile(repeated, "w") as z:
            z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet", zipfile.ZIP_STORED)
            z.writestr("content.xml", REPEATED_ROWS, zipfile.ZIP_DEFLATED)
        mine = [ours(program, work, repeated) for _ in range(REPEAT)]
        report("1 cell + 1,000,000 repeated empty rows ODS", os.path.getsize(repeated), mine, None, "")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
