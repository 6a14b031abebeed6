// XLS and ODS workbooks written by xlwt, python-odf and LibreOffice, read by
// us and by independent readers: xlrd for the values, types and dates of
// XLS files; LibreOffice's conversion to XLSX, read by openpyxl, for the
// formula text of XLS files and the values of ODS files.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/decode.h"
#include "json/write.h"
#include "legacy_builders.h"
#include "soffice_convert.h"
#include "spreadsheet/read/read.h"
#include "support/app_errors.h"
#include "support/python_fixture.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv {
namespace {
namespace legacy_oracle {

namespace fs = std::filesystem;

// An XLS workbook with every kind of cell, formulas with functions, areas
// and 3-D references, a hidden sheet, a wide sheet and 22 sheets in all.
constexpr const char* kWriteXls = R"PY(
import sys, datetime, xlwt
wb = xlwt.Workbook()
d = wb.add_sheet("Dados")
o = wb.add_sheet("Outra")
m = wb.add_sheet("Minha Aba")
date = xlwt.easyxf(num_format_str="DD/MM/YYYY")
hour = xlwt.easyxf(num_format_str="hh:mm")
pct = xlwt.easyxf(num_format_str="0.00%")
d.write(2, 2, "Nome"); d.write(2, 3, 0.1); d.write(2, 4, True); d.write(2, 5, "itálico")
d.write(3, 2, "Nome"); d.write(3, 3, 3); d.write(3, 4, False); d.write(3, 5, -2.5)
d.write(4, 2, 1e21); d.write(4, 3, 123456789); d.write(4, 4, datetime.date(2024, 1, 2), date)
d.write(4, 5, datetime.time(12, 30), hour); d.write(4, 6, 0.25, pct)
d.row(5).set_cell_error(2, 0x2A); d.row(5).set_cell_error(3, "#DIV/0!")
d.write(6, 2, xlwt.Formula("SUM(D3:D5)"))
d.write(6, 3, xlwt.Formula('IF(D3>0,"sim","não")'))
d.write(6, 4, xlwt.Formula("Outra!A1*2+ROUND(D3,1)"))
d.write(6, 5, xlwt.Formula('SUM(Outra!A1:A3)&"x"'))
d.write(6, 6, xlwt.Formula("'Minha Aba'!B2-$D$3"))
d.write(7, 2, xlwt.Formula("AVERAGE(D3:D4)*(1+D3)"))
d.write(7, 3, xlwt.Formula("-D3^2"))
d.write(7, 4, xlwt.Formula('COUNTIF(D3:D5,">1")'))
for r in range(3): o.write(r, 0, r + 1)
m.write(1, 1, "b2")
h = wb.add_sheet("Oculta"); h.write(0, 0, "escondida"); h.visibility = 1
w = wb.add_sheet("Larga")
for r in range(10):
    for c in range(150): w.write(r, c, r * 1000 + c)
for n in range(17): wb.add_sheet(f"Extra{n}").write(0, 0, n)
wb.save(sys.argv[1])
)PY";

// The same kinds of cells written by openpyxl, for LibreOffice to convert.
constexpr const char* kWriteXlsx = R"PY(
import sys, datetime, openpyxl
wb = openpyxl.Workbook()
ws = wb.active; ws.title = "Calc"
rows = [["texto", 1.5, True, "=B1*2"], ["texto", 7, False, "=SUM(B1:B3)"],
        [None, -0.001, "ção", '=IF(B2>5,"grande","pequeno")'], ["x", 1e-7, 12345678901, "=Outra!A1+1"]]
for r in rows: ws.append(r)
ws["E1"] = datetime.datetime(2024, 3, 4, 6, 0); ws["E1"].number_format = "yyyy-mm-dd hh:mm"
ws["E2"] = "=1/0"
ws["F3"] = "=CONCATENATE(A1,\" \",C3)"
ws["F4"] = "=ROUND(PI(),2)"
wb.create_sheet("Outra")["A1"] = 41
wb.save(sys.argv[1])
)PY";

// xlrd's reading of an XLS file (argv[1]) in the view's terms.
constexpr const char* kXlrdOracle = R"PY(
import sys, json, xlrd
from xlrd.biffh import error_text_from_code
from decimal import Decimal
def number(x):
    s = format(Decimal(repr(float(x))), "f")
    if "." in s: s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s
book = xlrd.open_workbook(sys.argv[1])
out = {"sheetCount": book.nsheets, "sheets": []}
for sheet in book.sheets()[:20]:
    found = {}
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            t = cell.ctype
            if t in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK): continue
            if t == xlrd.XL_CELL_TEXT: v = (cell.value, "string", cell.value)
            elif t == xlrd.XL_CELL_NUMBER: v = (cell.value, "number", number(cell.value))
            elif t == xlrd.XL_CELL_DATE: v = (number(cell.value), "date", number(cell.value))
            elif t == xlrd.XL_CELL_BOOLEAN: v = (bool(cell.value), "boolean", "true" if cell.value else "false")
            else:
                e = error_text_from_code[cell.value]
                v = (e, "error", e)
            found[(r, c)] = v
    rows = [r for r, c in found]; cols = [c for r, c in found]
    r0 = min(rows, default=0); c0 = min(cols, default=0)
    cells = {f"{r-r0}:{c-c0}": {"value": v[0], "valueType": v[1], "text": v[2]}
             for (r, c), v in found.items() if r - r0 < 2000 and c - c0 < 100}
    out["sheets"].append({"name": sheet.name, "origin": [r0, c0], "cells": cells,
                          "rowCount": max(rows) - r0 + 1 if rows else 0,
                          "columnCount": max(cols) - c0 + 1 if cols else 0})
print(json.dumps(out))
)PY";

// openpyxl's reading of an XLSX file (argv[1]): formulas by cell position,
// and the values in the view's terms relative to each sheet's used range.
constexpr const char* kOpenpyxlOracle = R"PY(
import sys, json, datetime, openpyxl
from decimal import Decimal
def number(x):
    s = format(Decimal(repr(float(x))), "f")
    if "." in s: s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s
formulas = openpyxl.load_workbook(sys.argv[1])
values = openpyxl.load_workbook(sys.argv[1], data_only=True)
out = {"sheets": []}
for ws, wv in zip(formulas.worksheets[:20], values.worksheets[:20]):
    f = {f"{c.row-1}:{c.column-1}": c.value for row in ws.iter_rows() for c in row
         if c.data_type == "f" and isinstance(c.value, str)}
    found = {}
    for row in wv.iter_rows():
        for c in row:
            v = c.value
            if v is None: continue
            if isinstance(v, bool): e = (v, "boolean")
            elif isinstance(v, (datetime.datetime, datetime.date, datetime.time)): e = (None, "date")
            elif isinstance(v, (int, float)): e = (float(v), "number")
            elif c.data_type == "e": e = (v, "error")
            else: e = (v, "string")
            found[(c.row - 1, c.column - 1)] = e
    rows = [r for r, c in found]; cols = [c for r, c in found]
    r0 = min(rows, default=0); c0 = min(cols, default=0)
    cells = {f"{r-r0}:{c-c0}": {"value": v[0], "valueType": v[1]} for (r, c), v in found.items()}
    out["sheets"].append({"name": ws.title, "formulas": f, "cells": cells, "origin": [r0, c0],
                          "rowCount": max(rows) - r0 + 1 if rows else 0,
                          "columnCount": max(cols) - c0 + 1 if cols else 0})
print(json.dumps(out))
)PY";

// An ODS file of every value type, written by python-odf.
constexpr const char* kWriteOds = R"PY(
import sys
from odf.opendocument import OpenDocumentSpreadsheet
from odf.table import Table, TableRow, TableCell
from odf.text import P, S, Tab, LineBreak
doc = OpenDocumentSpreadsheet()
t = Table(name="Valores")
def cell(row, **kw):
    text = kw.pop("text", None)
    c = TableCell(**kw)
    if text is not None: c.addElement(P(text=text))
    row.addElement(c)
    return c
empty = TableRow(numberrowsrepeated=2); empty.addElement(TableCell()); t.addElement(empty)
r = TableRow(); t.addElement(r)
cell(r, numbercolumnsrepeated=2)
cell(r, valuetype="float", value="1.5", text="1,5")
cell(r, valuetype="percentage", value="0.25", text="25%")
cell(r, valuetype="currency", currency="BRL", value="-3.75", text="-R$ 3,75")
cell(r, valuetype="boolean", booleanvalue="true", text="VERDADEIRO")
r = TableRow(); t.addElement(r)
cell(r, numbercolumnsrepeated=2)
c = cell(r, valuetype="string")
p = P(text="a"); p.addElement(S(c=2)); p.addText("b"); p.addElement(Tab()); p.addText("c"); p.addElement(LineBreak()); p.addText("d")
c.addElement(p)
cell(r, valuetype="date", datevalue="2024-01-02", text="02/01/2024")
cell(r, valuetype="time", timevalue="PT12H30M00S", text="12:30")
cell(r, valuetype="float", value="3", formula="of:=[.C3]*2", text="3")
r = TableRow(numberrowsrepeated=3); t.addElement(r)
cell(r, numbercolumnsrepeated=2)
cell(r, valuetype="string", numbercolumnsrepeated=2, text="rep")
tail = TableRow(numberrowsrepeated=1048000); tail.addElement(TableCell(numbercolumnsrepeated=1024)); t.addElement(tail)
doc.spreadsheet.addElement(t)
t2 = Table(name="Segunda"); r = TableRow(); t2.addElement(r); cell(r, valuetype="float", value="42", text="42")
doc.spreadsheet.addElement(t2)
doc.save(sys.argv[1])
)PY";

class LegacyOracle : public ::testing::Test {
 protected:
  Json ours(const std::string& name, const fs::path& file) {
    const SpreadsheetWorkbook book = read_spreadsheet(name, test::read_file(file));
    return Json::parse(json::write_compact(json::encode(book)));
  }

  // Our values, types and texts against the oracle's, sheet by sheet.
  // `converted`: the oracle read a conversion of the file, which turns
  // dates and times into numbers, formula booleans stored as numbers into
  // booleans and drops tabs and line breaks: there only the kinds that
  // survive a conversion are compared.
  static void expect_values(const Json& view, const Json& oracle, const std::string& what, bool texts,
                            bool converted = false) {
    ASSERT_EQ(view["sheets"].size(), std::min<std::size_t>(oracle["sheets"].size(), 20)) << what;
    for (std::size_t i = 0; i < view["sheets"].size(); ++i) {
      const Json& mine = view["sheets"][i];
      const Json& theirs = oracle["sheets"][i];
      const std::string where = what + " sheet " + theirs["name"].get<std::string>();
      EXPECT_EQ(mine["name"], theirs["name"]) << where;
      EXPECT_EQ(mine["rowCount"], theirs["rowCount"]) << where;
      EXPECT_EQ(mine["columnCount"], theirs["columnCount"]) << where;
      std::size_t with_value = 0;
      for (auto it = mine["cells"].begin(); it != mine["cells"].end(); ++it) {
        with_value += it.value()["valueType"] != "empty";
      }
      EXPECT_EQ(with_value, theirs["cells"].size()) << where;
      for (auto it = theirs["cells"].begin(); it != theirs["cells"].end(); ++it) {
        ASSERT_TRUE(mine["cells"].contains(it.key())) << where << " " << it.key();
        const Json& cell = mine["cells"][it.key()];
        EXPECT_EQ(cell["computedValue"], cell["value"]) << where << " " << it.key();
        if (converted) {
          if (cell["valueType"] == "date") continue;
          if (cell["valueType"] == "string" &&
              cell["value"].get<std::string>().find_first_of("\t\n") != std::string::npos) {
            continue;
          }
          // A boolean may come back as the number 1 or 0, and the other way
          // round.
          auto as_number = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
          if ((cell["valueType"] == "number" && it.value()["valueType"] == "boolean") ||
              (cell["valueType"] == "boolean" && it.value()["valueType"] == "number")) {
            EXPECT_EQ(as_number(cell["value"]), as_number(it.value()["value"])) << where << " " << it.key();
            continue;
          }
        }
        EXPECT_EQ(cell["valueType"], it.value()["valueType"]) << where << " " << it.key();
        if (!it.value()["value"].is_null()) {
          EXPECT_EQ(nlohmann::json::parse(cell["value"].dump()), nlohmann::json::parse(it.value()["value"].dump()))
              << where << " " << it.key();
        }
        if (texts) {
          const auto colon = it.key().find(':');
          const std::size_t r = std::stoul(it.key().substr(0, colon));
          const std::size_t c = std::stoul(it.key().substr(colon + 1));
          EXPECT_EQ(mine["rows"][r][c], it.value()["text"]) << where << " " << it.key();
        }
      }
    }
  }

  // Our formula text against openpyxl's reading of LibreOffice's XLSX
  // conversion, positions moved by the used range's corner.
  static void expect_formulas(const Json& view, const Json& values_oracle, const Json& formulas_oracle,
                              const std::string& what) {
    std::size_t compared = 0;
    for (std::size_t i = 0; i < view["sheets"].size(); ++i) {
      const Json& origin = values_oracle["sheets"][i]["origin"];
      const Json& mine = view["sheets"][i];
      for (auto it = formulas_oracle["sheets"][i]["formulas"].begin();
           it != formulas_oracle["sheets"][i]["formulas"].end(); ++it) {
        const auto colon = it.key().find(':');
        const long r = std::stol(it.key().substr(0, colon)) - origin[0].get<long>();
        const long c = std::stol(it.key().substr(colon + 1)) - origin[1].get<long>();
        const std::string key = std::to_string(r) + ":" + std::to_string(c);
        ASSERT_TRUE(mine["cells"].contains(key)) << what << " " << key;
        const Json& cell = mine["cells"][key];
        const std::string theirs = it.value().get<std::string>();
        // LibreOffice writes boolean and error constants to XLSX as
        // formulas (=TRUE(), =NA()), and the boolean tokens of a formula as
        // calls: neither is a difference of the text we read.
        if (cell["formula"].is_null() && (cell["valueType"] == "boolean" || cell["valueType"] == "error")) continue;
        std::string mine_text = cell["formula"].is_null() ? "" : cell["formula"].get<std::string>();
        for (const char* constant : {"TRUE", "FALSE"}) {
          if (mine_text == std::string("=") + constant) mine_text += "()";
        }
        EXPECT_EQ(mine_text, theirs) << what << " " << key;
        ++compared;
      }
    }
    EXPECT_GT(compared, 0u) << what;
  }

  test::TempDir dir_;
};

TEST_F(LegacyOracle, XlwtWorkbookReadsAsXlrdAndLibreOfficeReadIt) {
  QV_REQUIRE_PYTHON_MODULES("xlwt", "xlrd", "openpyxl");
  QV_REQUIRE_SOFFICE();
  const fs::path xls = dir_.path() / "livro.xls";
  test::run_python(kWriteXls, {xls.string()});
  const Json view = ours("/d/Livro.XLS", xls);
  const Json values = Json::parse(test::run_python(kXlrdOracle, {xls.string()}));
  expect_values(view, values, "xlwt", true);
  const fs::path converted = test::soffice_convert(xls, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "c");
  expect_formulas(view, values, Json::parse(test::run_python(kOpenpyxlOracle, {converted.string()})), "xlwt");

  EXPECT_EQ(view["truncated"], true);
  EXPECT_EQ(view["sheets"][3]["name"], "Oculta");
  EXPECT_EQ(view["sheets"][3]["hidden"], false);
  EXPECT_EQ(view["sheets"][4]["columnCount"], 150);
  EXPECT_EQ(view["sheets"][4]["rows"][0].size(), 100u);
  EXPECT_EQ(view["sheets"][4]["truncated"], true);
  const Json& data = view["sheets"][0]["cells"];
  EXPECT_EQ(data["2:2"]["value"], "45293");  // 2024-01-02 with a date format
  EXPECT_EQ(data["2:2"]["valueType"], "date");
  EXPECT_EQ(data["2:0"]["value"], 1e21);
  EXPECT_EQ(view["sheets"][0]["rows"][2][0], "1000000000000000000000");
  EXPECT_EQ(data["4:2"]["formula"], "=Outra!A1*2+ROUND(D3,1)");
  EXPECT_EQ(data["4:4"]["formula"], "='Minha Aba'!B2-$D$3");
}

TEST_F(LegacyOracle, LibreOfficeXlsReadsAsXlrdAndLibreOfficeReadIt) {
  QV_REQUIRE_PYTHON_MODULES("xlrd", "openpyxl");
  QV_REQUIRE_SOFFICE();
  const fs::path source = dir_.path() / "calc.xlsx";
  test::run_python(kWriteXlsx, {source.string()});
  const fs::path xls = test::soffice_convert(source, "MS Excel 97", "xls", dir_.path() / "x");
  const Json view = ours("/d/calc.xls", xls);
  const Json values = Json::parse(test::run_python(kXlrdOracle, {xls.string()}));
  expect_values(view, values, "LibreOffice XLS", true);
  const fs::path back = test::soffice_convert(xls, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "b");
  expect_formulas(view, values, Json::parse(test::run_python(kOpenpyxlOracle, {back.string()})), "LibreOffice XLS");
  const Json& calc = view["sheets"][0]["cells"];
  EXPECT_EQ(calc["0:3"]["formula"], "=B1*2");
  EXPECT_EQ(calc["0:3"]["value"], 3.0);
  EXPECT_EQ(calc["1:4"]["value"], "#DIV/0!");
  EXPECT_EQ(calc["0:4"]["valueType"], "date");
}

TEST_F(LegacyOracle, OdsFilesReadAsLibreOfficeReadsThem) {
  QV_REQUIRE_PYTHON_MODULES("odf", "openpyxl");
  QV_REQUIRE_SOFFICE();
  const fs::path ods = dir_.path() / "valores.ods";
  test::run_python(kWriteOds, {ods.string()});
  const Json view = ours("/d/valores.ods", ods);
  const fs::path converted = test::soffice_convert(ods, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "c");
  expect_values(view, Json::parse(test::run_python(kOpenpyxlOracle, {converted.string()})), "python-odf", false, true);
  const Json& values = view["sheets"][0]["cells"];
  EXPECT_EQ(values["1:0"]["value"], "a  b\tc\nd");
  EXPECT_EQ(values["1:1"]["value"], "2024-01-02");
  EXPECT_EQ(values["1:2"]["value"], "PT12H30M00S");
  EXPECT_EQ(values["1:3"]["formula"], "=[.C3]*2");
  EXPECT_EQ(view["sheets"][0]["rowCount"], 5);

  // LibreOffice's own ODS of a workbook with formulas.
  const fs::path source = dir_.path() / "calc.xlsx";
  test::run_python(kWriteXlsx, {source.string()});
  const fs::path calc = test::soffice_convert(source, "calc8", "ods", dir_.path() / "o");
  const Json calc_view = ours("/d/calc.ods", calc);
  const fs::path back = test::soffice_convert(calc, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "b");
  expect_values(calc_view, Json::parse(test::run_python(kOpenpyxlOracle, {back.string()})), "LibreOffice ODS", false,
                true);
  EXPECT_EQ(calc_view["sheets"][0]["cells"]["1:3"]["formula"], "=SUM([.B1:.B3])");
}

// An XLSB workbook built from the record layout (no writer of the format
// exists here), read by us and by LibreOffice, whose conversion to XLSX
// openpyxl reads for the values and the formula text.
TEST_F(LegacyOracle, XlsbWorkbookReadsAsLibreOfficeReadsIt) {
  QV_REQUIRE_PYTHON_MODULES("openpyxl");
  QV_REQUIRE_SOFFICE();
  namespace xlsb = test::xlsb;
  namespace biff = test::biff;
  auto ref = [](std::uint32_t row, std::uint16_t column, std::uint16_t flags = 0xC000) {
    return biff::u32(row) + biff::u16(static_cast<std::uint16_t>(column | flags));
  };
  auto text = [](const std::string& latin1) {
    std::string out = biff::u8(0x17) + biff::u16(static_cast<std::uint16_t>(latin1.size()));
    for (char c : latin1) out += biff::u16(static_cast<std::uint8_t>(c));
    return out;
  };
  const std::string sum = biff::u8(0x25) + biff::u32(2) + biff::u32(3) + biff::u16(0xC003) + biff::u16(0xC003) +
                          biff::u8(0x19) + biff::u8(0x10) + biff::u16(0);
  const std::string condition = biff::u8(0x24) + ref(2, 3) + biff::u8(0x1E) + biff::u16(0) + biff::u8(0x0D) +
                                text("sim") + text("n\xE3o") + biff::u8(0x42) + biff::u8(3) + biff::u16(1);
  const std::string other = biff::u8(0x3A) + biff::u16(1) + ref(0, 0) + biff::u8(0x1E) + biff::u16(2) + biff::u8(0x05);
  const std::string round = biff::u8(0x24) + ref(2, 3, 0) + biff::u8(0x1F) + biff::f64(1.25) + biff::u8(0x03) +
                            biff::u8(0x1E) + biff::u16(1) + biff::u8(0x41) + biff::u16(27);
  // G3:G4 share D3*2, written with the offsets row 0, column -3.
  const std::string shared =
      biff::u8(0x2C) + biff::u32(0) + biff::u16(0xC000 | (0x4000 - 3)) + biff::u8(0x1E) + biff::u16(2) + biff::u8(0x05);
  const std::string data =
      xlsb::row(2) + xlsb::shared(2, 0) + xlsb::real(3, 0.1) + xlsb::boolean(4, true) + xlsb::text(5, "it\xE1lico") +
      xlsb::formula_number(6, 0.2, xlsb::exp_tokens(2), xlsb::exp_extra(6)) + xlsb::shared_formula(2, 3, 6, 6, shared) +
      xlsb::row(3) + xlsb::shared(2, 0) + xlsb::rk(3, (3u << 2) | 2) + xlsb::boolean(4, false) + xlsb::real(5, -2.5) +
      xlsb::formula_number(6, 6, xlsb::exp_tokens(2), xlsb::exp_extra(6)) + xlsb::row(4) + xlsb::real(2, 1e21) +
      xlsb::rk(3, (123456u << 2) | 2) + xlsb::real(4, 45293, 1) + xlsb::row(5) + xlsb::error(2, 0x2A) +
      xlsb::error(3, 0x07) + xlsb::row(6) + xlsb::formula_number(2, 3.1, sum) +
      xlsb::formula_string(3, "sim", condition) + xlsb::formula_number(4, 82, other) +
      xlsb::formula_number(5, 1.4, round);
  const std::string externals = xlsb::record(0x161) + xlsb::record(0x165) +
                                xlsb::record(0x16A, biff::u32(2) + biff::u32(0) + biff::u32(0) + biff::u32(0) +
                                                        biff::u32(0) + biff::u32(1) + biff::u32(1)) +
                                xlsb::record(0x162);
  const std::string package = xlsb::package({{"Dados", data}, {"Outra", xlsb::row(0) + xlsb::rk(0, (41u << 2) | 2)}},
                                            {"Nome"}, xlsb::styles({}, {0, 14}), externals);
  const fs::path file = dir_.path() / "livro.xlsb";
  test::write_file(file, package);
  const Json view = ours("/d/livro.xlsb", file);
  const fs::path converted = test::soffice_convert(file, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "c");
  const Json oracle = Json::parse(test::run_python(kOpenpyxlOracle, {converted.string()}));
  expect_values(view, oracle, "XLSB", false, true);
  expect_formulas(view, oracle, oracle, "XLSB");
  const Json& cells = view["sheets"][0]["cells"];
  EXPECT_EQ(cells["2:2"]["valueType"], "date");
  EXPECT_EQ(cells["2:2"]["value"], "45293");
  EXPECT_EQ(cells["4:1"]["formula"], "=IF(D3>0,\"sim\",\"não\")");
  EXPECT_EQ(cells["4:2"]["formula"], "=Outra!A1*2");
  EXPECT_EQ(cells["1:4"]["formula"], "=D4*2");
  EXPECT_EQ(view["readOnlyReason"],
            "XLS, XLSB e ODS permanecem somente leitura para evitar conversão ou perda de formatação. Salve uma cópia "
            "como XLSX para editar.");
}

// Workbook streams built record by record, put into a compound file by
// xlwt's writer (argv[2] names the stream "Workbook" or something else).
constexpr const char* kWrapStream = R"PY(
import sys
from xlwt.CompoundDoc import XlsDoc
stream = open(sys.argv[1], "rb").read()
XlsDoc().save(sys.argv[3], stream)
if sys.argv[2] != "Workbook":
    data = open(sys.argv[3], "rb").read()
    name = "Workbook".encode("utf-16-le")
    data = data.replace(name, sys.argv[2].encode("utf-16-le"), 1)
    open(sys.argv[3], "wb").write(data)
)PY";

TEST_F(LegacyOracle, XlsFailuresNameTheStepThatFailed) {
  QV_REQUIRE_PYTHON_MODULES("xlwt");
  namespace biff = test::biff;
  struct Case {
    const char* what;
    std::string stream;
    const char* stream_name;
    std::string message;
  };
  const std::string exp = biff::u8(0x01) + biff::u16(0) + biff::u16(0);
  // One shared string of 60,000 characters behind each of 2000 x 50 cells.
  std::string every_cell;
  for (std::uint16_t r = 0; r < 2000; ++r) {
    for (std::uint16_t c = 0; c < 50; ++c) every_cell += biff::label_sst(r, c, 0);
  }
  const std::string long_string =
      biff::record(0x00FC, biff::u32(1) + biff::u32(1) + biff::unicode_string(std::string(60000, 'x')));
  const Case cases[] = {
      {"an encrypted workbook", biff::workbook({{"S", ""}}, biff::record(0x002F, std::string(6, '\0'))), "Workbook",
       "Não foi possível ler a planilha: a pasta de trabalho está criptografada"},
      {"a compound file without a workbook stream", biff::workbook({{"S", ""}}), "Workbool",
       "Não foi possível ler a planilha: Cannot detect file format"},
      {"a value that cannot be read", biff::workbook({{"S", biff::label_sst(0, 0, 5)}}), "Workbook",
       "Não foi possível ler a aba “S”: índice de texto compartilhado inválido"},
      {"a formula that cannot be read", biff::workbook({{"S", biff::formula(0, 0, 1, exp)}}), "Workbook",
       "Não foi possível ler as fórmulas da aba “S”: fórmula compartilhada ausente"},
      {"more text than a view holds", biff::workbook({{"S", every_cell}}, long_string), "Workbook",
       "Não foi possível ler a planilha: o texto das células mostradas ultrapassa o limite de 67108864 bytes"},
  };
  for (const Case& c : cases) {
    const fs::path stream = dir_.path() / "stream.bin";
    const fs::path xls = dir_.path() / "livro.xls";
    test::write_file(stream, c.stream);
    test::run_python(kWrapStream, {stream.string(), c.stream_name, xls.string()});
    const AppError error = test::error_of([&] { read_spreadsheet("/d/livro.xls", test::read_file(xls)); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
  // A sector chain that loops back on itself: the read ends with an error.
  const fs::path looped = dir_.path() / "looped.xls";
  test::write_file(dir_.path() / "big.bin",
                   biff::workbook({{"S", std::string(biff::number(0, 0, 1)) + std::string(3000, '\0')}}));
  test::run_python(kWrapStream, {(dir_.path() / "big.bin").string(), "Workbook", looped.string()});
  test::run_python(R"PY(
import sys, struct
data = bytearray(open(sys.argv[1], "rb").read())
sat = (struct.unpack_from("<I", data, 0x4C)[0] + 1) * 512
directory = (struct.unpack_from("<I", data, 0x30)[0] + 1) * 512
for entry in range(directory, directory + 512, 128):
    name = bytes(data[entry:entry + 64]).decode("utf-16-le").split("\0")[0]
    if name == "Workbook":
        start = struct.unpack_from("<I", data, entry + 0x74)[0]
        struct.pack_into("<I", data, sat + 4 * (start + 1), start)
open(sys.argv[1], "wb").write(data)
)PY",
                   {looped.string()});
  const AppError loop = test::error_of([&] { read_spreadsheet("/d/looped.xls", test::read_file(looped)); });
  EXPECT_EQ(loop.message.rfind("Não foi possível ler a planilha: ", 0), 0u) << loop.message;

  // The same container around a sound stream reads.
  const fs::path stream = dir_.path() / "ok.bin";
  const fs::path xls = dir_.path() / "ok.xls";
  test::write_file(stream, biff::workbook({{"S", biff::number(1, 1, 2.5)}}));
  test::run_python(kWrapStream, {stream.string(), "Workbook", xls.string()});
  const SpreadsheetWorkbook book = read_spreadsheet("/d/ok.xls", test::read_file(xls));
  ASSERT_EQ(book.sheets.size(), 1u);
  EXPECT_EQ(book.sheets[0].rows[0][0], "2.5");
}

}  // namespace legacy_oracle
}  // namespace
}  // namespace qv
