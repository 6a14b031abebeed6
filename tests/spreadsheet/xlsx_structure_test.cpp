// Rows and columns inserted and deleted: references move with their cells,
// those into deleted cells become #REF!, other sheets stay as they were.
#include "spreadsheet/edit/xlsx_structure.h"

#include <gtest/gtest.h>

#include <fstream>

#include "soffice_convert.h"
#include "spreadsheet/edit/save.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/digest.h"

namespace qv {
namespace {

using spreadsheet::LineShift;

TEST(LineShifts, FormulaReferencesMove) {
  const LineShift insert_rows{true, true, 2, 3};      // 3 rows before row 3
  const LineShift delete_rows{true, false, 2, 2};     // rows 3 and 4 go
  const LineShift insert_columns{false, true, 1, 1};  // one column before B
  const LineShift delete_columns{false, false, 1, 2};
  struct Case {
    const char* what;
    LineShift shift;
    std::string formula, expected;
  };
  const Case cases[] = {
      {"below moves, above stays", insert_rows, "A1+A3+$B$5", "A1+A6+$B$8"},
      {"a range grows", insert_rows, "SUM(A1:A10)", "SUM(A1:A13)"},
      {"own sheet by name", insert_rows, "Dados!A3+'Dados'!B4", "Dados!A6+'Dados'!B7"},
      {"other sheets stay", insert_rows, "Outra!A3+'Outra aba'!A3:B9", "Outra!A3+'Outra aba'!A3:B9"},
      {"quoted text stays", insert_rows, "\"A3\"&A3", "\"A3\"&A6"},
      {"function names are no cells", insert_rows, "LOG10(A3)", "LOG10(A6)"},
      {"whole rows", insert_rows, "SUM(3:4)", "SUM(6:7)"},
      {"whole columns stay for rows", insert_rows, "SUM(A:B)", "SUM(A:B)"},
      {"deleted cell", delete_rows, "A3*2+A5", "#REF!*2+A3"},
      {"a range shrinks", delete_rows, "SUM(A2:A6)", "SUM(A2:A4)"},
      {"a range wholly deleted", delete_rows, "SUM(A3:B4)", "SUM(#REF!)"},
      {"a range cut at its end", delete_rows, "SUM(A1:A3)", "SUM(A1:A2)"},
      {"columns move", insert_columns, "A1+B1+$C$2", "A1+C1+$D$2"},
      {"whole columns move", insert_columns, "SUM(B:C)", "SUM(C:D)"},
      {"columns deleted", delete_columns, "A1+B1+D1+SUM(A1:E1)", "A1+#REF!+B1+SUM(A1:C1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(spreadsheet::shift_formula(c.formula, "Dados", c.shift), c.expected) << c.what;
  EXPECT_EQ(spreadsheet::shift_range_text("B2:C5", delete_rows), "B2:C3");
  EXPECT_FALSE(spreadsheet::shift_range_text("A3:D4", delete_rows));
  EXPECT_EQ(spreadsheet::shift_range_text("C1", insert_columns), "D1");
}

// A sheet with every kind of record a shift moves, and a second sheet that
// refers to the first.
constexpr const char* kStructureFixture = R"PY(
import sys
import openpyxl
from openpyxl.formatting.rule import CellIsRule
from openpyxl.styles import Font
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.worksheet.table import Table
wb = openpyxl.Workbook()
ws = wb.active; ws.title = "Dados"
for r in range(1, 11):
    ws.cell(r, 1, r); ws.cell(r, 2, r * 10)
ws["C1"] = "=SUM(A1:A10)"; ws["C2"] = "=A5*2"; ws["C3"] = "=Outra!A5"
ws.merge_cells("D6:E7")
ws.auto_filter.ref = "A1:B10"
ws.conditional_formatting.add("A6:A8", CellIsRule(operator="greaterThan", formula=["3"], font=Font(b=True)))
dv = DataValidation(type="whole"); dv.add("B6:B9"); ws.add_data_validation(dv)
ws["F8"] = "link"; ws["F8"].hyperlink = "https://example.org/"
ws.freeze_panes = "A2"
o = wb.create_sheet("Outra")
for r in range(1, 8): o.cell(r, 1, r)
o["B1"] = "=Dados!A5"
t = wb.create_sheet("Tab")
for r in range(1, 5): t.append([f"n{r}", r])
t["A1"] = "Column1"; t["B1"] = "Column2"
t.add_table(Table(displayName="T1", ref="A1:B4"))
wb.save(sys.argv[1])
)PY";

constexpr const char* kStructureInspect = R"PY(
import sys, json
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {}
for ws in wb.worksheets:
    out[ws.title] = {
        "cells": {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None},
        "merges": sorted(str(m) for m in ws.merged_cells.ranges),
        "filter": ws.auto_filter.ref,
        "conditional": sorted(str(r.sqref) for r in ws.conditional_formatting),
        "validations": sorted(str(v.sqref) for v in ws.data_validations.dataValidation),
        "tables": {t.name: t.ref for t in ws.tables.values()},
        "columns": {t.name: [c.name for c in t.tableColumns] for t in ws.tables.values()},
    }
    out[ws.title]["links"] = sorted(c.coordinate for row in ws.iter_rows() for c in row if c.hyperlink)
print(json.dumps(out, default=str))
)PY";

class XlsxStructureEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PYTHON_MODULES("openpyxl");
    const auto path = dir_.path() / "fixture.xlsx";
    test::run_python(kStructureFixture, {path.string()});
    original_ = test::read_file(path);
  }
  Json after(SpreadsheetPatch patch) {
    SpreadsheetPatches patches;
    patches.push_back(std::move(patch));
    const SpreadsheetSave save = save_spreadsheet_changes("f.xlsx", original_, text::sha256_hex(original_), patches);
    const auto path = dir_.path() / "saved.xlsx";
    std::ofstream(path, std::ios::binary) << save.content;
    const Json seen = Json::parse(test::run_python(kStructureInspect, {path.string()}));
    if (std::getenv("QV_SKIP_LIBREOFFICE") == nullptr) {
      const auto converted = test::soffice_convert(path, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "lo");
      EXPECT_TRUE(std::filesystem::exists(converted)) << "LibreOffice could not open the saved file";
      std::filesystem::remove_all(dir_.path() / "lo" / "out");
    }
    return seen;
  }

  test::TempDir dir_;
  std::string original_;
};

TEST_F(XlsxStructureEdits, InsertedRowsMoveEverythingBelowThem) {
  const Json seen = after({SpreadsheetPatch::InsertRows{"x", "Dados", 4, 2}});
  const Json& d = seen["Dados"];
  EXPECT_EQ(d["cells"]["A4"], 4);
  EXPECT_FALSE(d["cells"].contains("A5")) << "the inserted rows are empty";
  EXPECT_FALSE(d["cells"].contains("A6"));
  EXPECT_EQ(d["cells"]["A7"], 5);
  EXPECT_EQ(d["cells"]["C1"], "=SUM(A1:A12)");
  EXPECT_EQ(d["cells"]["C2"], "=A7*2");
  EXPECT_EQ(d["cells"]["C3"], "=Outra!A5") << "references to other sheets stay";
  EXPECT_EQ(d["merges"], Json::array({"D8:E9"}));
  EXPECT_EQ(d["filter"], "A1:B12");
  EXPECT_EQ(d["conditional"], Json::array({"A8:A10"}));
  EXPECT_EQ(d["validations"], Json::array({"B8:B11"}));
  EXPECT_EQ(d["links"], Json::array({"F10"}));
  EXPECT_EQ(seen["Outra"]["cells"]["B1"], "=Dados!A5") << "other sheets are untouched";
}

TEST_F(XlsxStructureEdits, DeletedRowsAndColumnsTakeTheirReferences) {
  const Json rows = after({SpreadsheetPatch::DeleteRows{"x", "Dados", 4, 3}});  // rows 5 to 7
  const Json& d = rows["Dados"];
  EXPECT_EQ(d["cells"]["A5"], 8);
  EXPECT_EQ(d["cells"]["C1"], "=SUM(A1:A7)");
  EXPECT_EQ(d["cells"]["C2"], "=#REF!*2");
  EXPECT_EQ(d["merges"], Json::array()) << "a merge left with one row of D6:E7 would be D5:E5";
  EXPECT_EQ(d["conditional"], Json::array({"A5"}));
  EXPECT_EQ(d["validations"], Json::array({"B5:B6"}));

  const Json columns = after({SpreadsheetPatch::InsertColumns{"x", "Tab", 1, 1}});
  EXPECT_EQ(columns["Tab"]["cells"]["C2"], 2);
  EXPECT_FALSE(columns["Tab"]["cells"].contains("B2"));
  EXPECT_EQ(columns["Tab"]["tables"]["T1"], "A1:C4");
  EXPECT_EQ(columns["Tab"]["columns"]["T1"], Json::array({"Column1", "Column3", "Column2"}))
      << "the new column has a name of its own, written in its header cell";
  EXPECT_EQ(columns["Tab"]["cells"]["B1"], "Column3");

  const Json gone = after({SpreadsheetPatch::DeleteRows{"x", "Tab", 0, 4}});
  EXPECT_EQ(gone["Tab"]["tables"], Json::object()) << "a table whose rows are all deleted goes";
}

}  // namespace
}  // namespace qv
