// Workbooks written by openpyxl and converted by LibreOffice, read by us and
// by openpyxl: values, formulas, styles and sheet records must agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "json/decode.h"
#include "json/write.h"
#include "runtime/process.h"
#include "soffice_convert.h"
#include "spreadsheet/read/normalize.h"
#include "spreadsheet/read/read.h"
#include "support/app_errors.h"
#include "support/python_fixture.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Writes the workbook (argv[1]) with every feature the reader maps.
constexpr const char* kWriteWorkbook = R"PY(
import sys, zipfile, shutil
import openpyxl
from openpyxl.styles import Font, PatternFill, Border, Side, Alignment, Color
from openpyxl.worksheet.table import Table
from openpyxl.worksheet.views import Pane
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Dados"
ws["A1"] = "Nome"; ws["A1"].font = Font(name="Arial", sz=14, b=True, color="FFFF0000")
ws["B1"] = 0.1; ws["B1"].number_format = "0.00%"
ws["C1"] = True
ws["D1"] = "=SUM(B1:B3)"
ws["E1"] = "#N/A"
ws["A2"] = "itálico"; ws["A2"].font = Font(i=True, u="double")
ws["B2"] = 3; ws["B2"].fill = PatternFill("solid", fgColor="FF00FF00")
ws["C2"].border = Border(top=Side(style="thin", color="FF000000"), left=Side(style="dashDot"), bottom=Side(style=None))
ws["D2"] = 1e21; ws["D2"].alignment = Alignment(horizontal="center", vertical="center", wrap_text=True)
ws["E2"] = "x"; ws["E2"].alignment = Alignment(horizontal="justify")
ws["A3"] = 12345.678; ws["A3"].font = Font(color=Color(theme=1))
ws["B3"] = -2.5; ws["B3"].font = Font(color=Color(indexed=10), u="single")
ws["C3"] = "=B1*2"
ws["D3"] = False
ws["E3"] = 7; ws["E3"].number_format = "General"
ws["A5"] = "mesclada"
ws.merge_cells("A5:B6")
ws["E7"] = "fim"
ws.freeze_panes = "C2"
ws.row_dimensions[4].height = 30
ws.row_dimensions[7].hidden = True
ws.column_dimensions["E"].width = 20
ws.column_dimensions["H"].hidden = True
ws.auto_filter.ref = "A1:E3"
t = wb.create_sheet("Tabela")
for r in range(1, 21):
    t.append([f"c{r}", r, r * 2, r * 3])
t.add_table(Table(displayName="T1", ref="A1:D20"))
t.sheet_view.pane = Pane(xSplit=1200, ySplit=900, topLeftCell="B2", state="split")
w = wb.create_sheet("Larga")
for r in range(1, 11):
    w.append([r * 1000 + c for c in range(1, 151)])
h = wb.create_sheet("Oculta"); h["A1"] = "escondida"; h.sheet_state = "hidden"
for n in range(17):
    wb.create_sheet(f"Extra{n}")["A1"] = n
wb.save(sys.argv[1])
# openpyxl cannot read what follows back: its reading is the oracle for the
# copy saved before it.
shutil.copy(sys.argv[1], sys.argv[2])
# A merge of whole columns, which openpyxl itself does not write.
src = sys.argv[1]
tmp = src + ".tmp"
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zout:
    for item in zin.infolist():
        data = zin.read(item.filename)
        if item.filename == "xl/worksheets/sheet1.xml":
            data = data.replace(b'<mergeCell ref="A5:B6"/>', b'<mergeCell ref="A5:B6"/><mergeCell ref="J:K"/>')
            data = data.replace(b'<mergeCells count="1">', b'<mergeCells count="2">')
        zout.writestr(item, data)
shutil.move(tmp, src)
)PY";

// openpyxl's reading of the file (argv[1]) turned into the view's terms.
constexpr const char* kOracle = R"PY(
import sys, json
from decimal import Decimal
import openpyxl
from openpyxl.styles import Alignment
from openpyxl.cell.cell import MergedCell
from openpyxl.styles.colors import COLOR_INDEX
path = sys.argv[1]
formulas = openpyxl.load_workbook(path)
values = openpyxl.load_workbook(path, data_only=True)

def color(c):
    if c is None: return "#000000"
    if c.type == "rgb" and isinstance(c.rgb, str) and len(c.rgb) in (6, 8): return "#" + c.rgb[-6:].upper()
    if c.type == "indexed" and c.indexed < 64: return "#" + COLOR_INDEX[c.indexed][-6:].upper()
    return "#000000"

def number(x):
    s = format(Decimal(repr(float(x))), "f")
    if "." in s: s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s

def style(cell):
    s = dict.fromkeys(["fontFamily", "fontSize", "bold", "italic", "underline", "fontColor", "fillColor",
                       "horizontalAlign", "verticalAlign", "wrap", "numberFormat", "borders"])
    nf = cell.number_format
    if nf and nf != "General": s["numberFormat"] = nf
    f = cell.font
    s["fontFamily"] = f.name or None
    s["fontSize"] = float(f.sz) if f.sz and f.sz > 0 else None
    s["bold"] = True if f.b else None
    s["italic"] = True if f.i else None
    s["underline"] = True if f.u and f.u != "none" else None
    s["fontColor"] = color(f.color)
    if cell.fill.patternType == "solid": s["fillColor"] = color(cell.fill.fgColor)
    a = cell.alignment
    if a != Alignment():
        s["horizontalAlign"] = a.horizontal if a.horizontal in ("left", "center", "right") else None
        s["verticalAlign"] = {None: "bottom", "bottom": "bottom", "top": "top", "center": "middle"}.get(a.vertical)
        s["wrap"] = True if a.wrap_text else None
    sides = {}
    for name in ("top", "right", "bottom", "left"):
        side = getattr(cell.border, name)
        sides[name] = {"style": side.style, "color": color(side.color) if side.color is not None else None} if side is not None and side.style else None
    if any(sides.values()): s["borders"] = sides
    return s if any(v is not None for v in s.values()) else None

out = {"sheetCount": len(formulas.worksheets), "sheets": []}
for index, (ws, wv) in enumerate(zip(formulas.worksheets[:20], values.worksheets[:20])):
    # openpyxl adds placeholders for the covered cells of merges: they are
    # no cell records of the file.
    records = {k: v for k, v in ws._cells.items() if not isinstance(v, MergedCell)}
    H = max((r for r, c in records), default=0)
    W = max((c for r, c in records), default=0)
    cells = {}
    for (r, c), cell in records.items():
        if r > 2000 or c > 100: continue
        held = wv.cell(row=r, column=c)
        v = held.value
        if isinstance(v, bool): value, text, kind = v, "TRUE" if v else "FALSE", "boolean"
        elif isinstance(v, (int, float)): value, text, kind = float(v), number(v), "number"
        elif v is None: value, text, kind = None, "", "empty"
        elif held.data_type == "e": value, text, kind = v, v, "error"
        else: value, text, kind = str(v), str(v), "string"
        formula = cell.value if isinstance(cell.value, str) and cell.data_type == "f" else None
        cells[f"{r-1}:{c-1}"] = {"value": value, "valueType": kind, "formula": formula, "computedValue": value,
                                 "style": style(cell), "text": text}
    pane = ws.sheet_view.pane
    freeze = {"rows": 0, "columns": 0}
    if pane is not None and pane.state in ("frozen", "frozenSplit"):
        freeze = {"rows": int(pane.ySplit or 0), "columns": int(pane.xSplit or 0)}
    def rng(ref):
        from openpyxl.utils.cell import range_boundaries
        c1, r1, c2, r2 = range_boundaries(ref)
        return {"startRow": r1 - 1, "startColumn": c1 - 1, "endRow": r2 - 1, "endColumn": c2 - 1}
    filt = rng(ws.auto_filter.ref) if ws.auto_filter.ref else (rng(list(ws.tables.values())[0].ref) if ws.tables else None)
    out["sheets"].append({
        "name": ws.title, "order": index, "hidden": ws.sheet_state != "visible", "rowCount": H, "columnCount": W,
        "cells": cells, "freeze": freeze, "filterRange": filt,
        "merges": [rng(m.coord) for m in ws.merged_cells.ranges],
        "hiddenRows": [n - 1 for n, d in ws.row_dimensions.items() if d.hidden],
        "rowHeights": {str(n - 1): d.ht * 96 / 72 for n, d in ws.row_dimensions.items() if d.ht and n <= min(H, 2000)},
    })
print(json.dumps(out))
)PY";

class OpenpyxlOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PYTHON_MODULES("openpyxl");
    path_ = dir_.path() / "livro.xlsx";
    plain_ = dir_.path() / "simples.xlsx";
    test::run_python(kWriteWorkbook, {path_.string(), plain_.string()});
  }

  // Compares our view of `bytes` (read as `name`) with openpyxl's reading of
  // `oracle_path`.
  void expect_same(const std::string& name, const std::string& bytes, const fs::path& oracle_path, bool styles) {
    const SpreadsheetWorkbook book = read_spreadsheet(name, bytes);
    const Json view = Json::parse(json::write_compact(json::encode(book)));
    const Json oracle = Json::parse(test::run_python(kOracle, {oracle_path.string()}));
    ASSERT_EQ(view["sheets"].size(), oracle["sheets"].size());
    for (std::size_t i = 0; i < view["sheets"].size(); ++i) {
      const Json& ours = view["sheets"][i];
      const Json& theirs = oracle["sheets"][i];
      const std::string where = name + " sheet " + theirs["name"].get<std::string>();
      for (const char* key : {"name", "order", "hidden", "rowCount", "columnCount", "freeze", "filterRange", "merges",
                              "hiddenRows", "rowHeights"}) {
        // Compared as plain JSON: the oracle's maps are not in byte order.
        EXPECT_EQ(nlohmann::json::parse(ours[key].dump()), nlohmann::json::parse(theirs[key].dump()))
            << where << " " << key;
      }
      // The cells a merge covers are records in some files and placeholders
      // in openpyxl's model: they are left out of the comparison.
      std::set<std::string> covered;
      for (const Json& merge : theirs["merges"]) {
        for (int r = merge["startRow"]; r <= merge["endRow"].get<int>(); ++r) {
          for (int c = merge["startColumn"]; c <= merge["endColumn"].get<int>(); ++c) {
            if (r != merge["startRow"].get<int>() || c != merge["startColumn"].get<int>()) {
              covered.insert(std::to_string(r) + ":" + std::to_string(c));
            }
          }
        }
      }
      std::size_t compared = 0;
      for (auto it = ours["cells"].begin(); it != ours["cells"].end(); ++it) compared += covered.count(it.key()) == 0;
      EXPECT_EQ(compared, theirs["cells"].size()) << where;
      for (auto it = theirs["cells"].begin(); it != theirs["cells"].end(); ++it) {
        const Json expected = it.value();
        ASSERT_TRUE(ours["cells"].contains(it.key())) << where << " " << it.key();
        const Json& cell = ours["cells"][it.key()];
        for (const char* key : {"value", "valueType", "formula", "computedValue"}) {
          EXPECT_EQ(cell[key], expected[key]) << where << " " << it.key() << " " << key;
        }
        if (styles) EXPECT_EQ(cell["style"], expected["style"]) << where << " " << it.key();
        const auto colon = it.key().find(':');
        const std::size_t r = std::stoul(it.key().substr(0, colon));
        const std::size_t c = std::stoul(it.key().substr(colon + 1));
        if (r < ours["rows"].size()) EXPECT_EQ(ours["rows"][r][c], expected["text"]) << where << " " << it.key();
      }
    }
  }

  test::TempDir dir_;
  fs::path path_;   // with a merge of whole columns
  fs::path plain_;  // without it
};

TEST_F(OpenpyxlOracle, OpenpyxlWorkbookReadsAsOpenpyxlReadsIt) {
  const std::string bytes = test::read_file(path_);
  expect_same("/d/Livro.XLSX", bytes, plain_, true);
  const SpreadsheetWorkbook book = read_spreadsheet("/d/Livro.XLSX", bytes);
  EXPECT_TRUE(book.editable);
  EXPECT_TRUE(book.truncated);
  EXPECT_EQ(book.sheets.size(), 20u);
  const SpreadsheetSheet& data = book.sheets[0];
  EXPECT_EQ(data.column_widths.at("4"), 145.0);  // floor(20 * 7 + 5)
  EXPECT_EQ(data.hidden_columns, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(data.merges.size(), 1u);  // the whole-column merge is left out
  const SpreadsheetSheet& wide = book.sheets[2];
  EXPECT_EQ(wide.column_count, 150u);
  EXPECT_EQ(wide.rows.at(0).size(), 100u);
  EXPECT_TRUE(wide.truncated);
}

// LibreOffice stores cached formula results and writes XLSM; the values it
// computed must come through, read as XLSX and through the compatibility
// reader.
TEST_F(OpenpyxlOracle, LibreOfficeConversionsKeepTheirCachedValues) {
  QV_REQUIRE_SOFFICE();
  const fs::path xlsx = test::soffice_convert(plain_, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "x");
  const std::string bytes = test::read_file(xlsx);
  ASSERT_FALSE(bytes.empty());
  expect_same("/d/calc.xlsx", bytes, xlsx, false);
  const SpreadsheetWorkbook book = read_spreadsheet("/d/calc.xlsx", bytes);
  EXPECT_EQ(book.sheets[0].cells.at("0:3").formula, "=SUM(B1:B3)");
  EXPECT_EQ(book.sheets[0].cells.at("0:3").value, Json(0.6));
  EXPECT_EQ(book.sheets[0].rows[0][3], "0.6");

  const fs::path xlsm = test::soffice_convert(plain_, "Calc MS Excel 2007 VBA XML", "xlsm", dir_.path() / "m");
  const SpreadsheetWorkbook macro = read_spreadsheet("/d/calc.xlsm", test::read_file(xlsm));
  EXPECT_FALSE(macro.editable);
  ASSERT_GE(macro.sheets.size(), 3u);
  const SpreadsheetSheet& first = macro.sheets[0];
  EXPECT_EQ(first.rows[0][0], "Nome");
  EXPECT_EQ(first.cells.at("0:2").value, true);
  EXPECT_EQ(first.rows[0][2], "true");
  EXPECT_EQ(first.cells.at("0:3").formula, "=SUM(B1:B3)");
  EXPECT_EQ(first.cells.at("0:4").value_type, "error");
  EXPECT_EQ(first.cells.at("0:4").value, "#N/A");
  EXPECT_EQ(first.rows[1][3], "1000000000000000000000");
  EXPECT_FALSE(first.hidden);
  EXPECT_EQ(macro.sheets[1].filter_range, std::nullopt);
}

TEST_F(OpenpyxlOracle, UnsupportedCompressionIsRefusedOnceTheFirstReadingFailed) {
  // A package whose worksheet the reader refuses and whose parts are
  // compressed with bzip2: the repair cannot copy it.
  const fs::path bz = dir_.path() / "bz.xlsx";
  test::run_python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zin, zipfile.ZipFile(sys.argv[2], "w") as zout:
    for item in zin.infolist():
        data = zin.read(item.filename)
        if item.filename == "xl/worksheets/sheet1.xml": data = b"<folha/>"
        zout.writestr(item.filename, data, compress_type=zipfile.ZIP_BZIP2)
)PY",
                   {path_.string(), bz.string()});
  const AppError error = test::error_of([&] { normalize_xlsx_package(test::read_file(bz)); });
  EXPECT_EQ(error.message.rfind("Não foi possível ler o pacote XLSX: ", 0), 0u) << error.message;
}

}  // namespace
}  // namespace qv
