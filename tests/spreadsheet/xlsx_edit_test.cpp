// Edits applied to XLSX packages: openpyxl reads every saved file as the
// oracle, LibreOffice opens it, and what the edits did not touch is copied
// unchanged.
#include <gtest/gtest.h>

#include <map>

#include "package_builder.h"
#include "patch_builders.h"
#include "soffice_convert.h"
#include "spreadsheet/edit/save.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet/write/blank_workbook.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/digest.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using P = SpreadsheetPatch;

// A workbook with the parts an edit must carry along: conditional
// formatting, data validation, a table, a comment, defined names (one scoped
// to a sheet) and a chart.
constexpr const char* kWriteFixture = R"PY(
import sys
import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.formatting.rule import CellIsRule
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.worksheet.table import Table
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Dados"
ws["A1"] = "Nome"; ws["A1"].comment = Comment("nota", "autor"); ws["A1"].font = Font(name="Arial", sz=14)
ws["B1"] = 10
ws["C1"] = "=B1*2"
ws["D1"] = "texto"
for r in range(2, 6): ws.cell(r, 2, r)
ws["A5"] = "mesclada"; ws.merge_cells("A5:B6")
ws.conditional_formatting.add("B1:B10", CellIsRule(operator="greaterThan", formula=["3"], font=Font(b=True)))
dv = DataValidation(type="whole", operator="between", formula1="0", formula2="100"); dv.add("B1:B10"); ws.add_data_validation(dv)
chart = BarChart(); chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=5)); ws.add_chart(chart, "F2")
t = wb.create_sheet("Tabela")
for r in range(1, 6): t.append([f"c{r}", r])
t.add_table(Table(displayName="T1", ref="A1:B5"))
o = wb.create_sheet("Outra"); o["A1"] = "fica"
wb.defined_names.append(DefinedName("Global", attr_text="Dados!$B$1:$B$5"))
wb.defined_names.append(DefinedName("Local", attr_text="Outra!$A$1", localSheetId=2))
wb.save(sys.argv[1])
)PY";

// What openpyxl sees of a saved file (argv[1]).
constexpr const char* kInspect = R"PY(
import sys, json
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
# Names with the sheet they are scoped to, by its name.
defined = sorted([n.name, wb.sheetnames[n.localSheetId] if n.localSheetId is not None else None]
                 for n in wb.defined_names.definedName)
out = {"sheets": wb.sheetnames, "defined": defined, "cells": {}, "info": {}}
for ws in wb.worksheets:
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None: continue
            cells[c.coordinate] = {"value": c.value if not hasattr(c.value, "isoformat") else str(c.value),
                                   "type": c.data_type}
    out["cells"][ws.title] = cells
    out["info"][ws.title] = {
        "merges": sorted(str(m) for m in ws.merged_cells.ranges),
        "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref,
        "heights": {str(k): v.ht for k, v in ws.row_dimensions.items() if v.ht},
        "widths": {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth or v.width != 13},
        "conditional": len(ws.conditional_formatting), "validations": len(ws.data_validations.dataValidation),
        "tables": sorted(ws.tables.keys()), "charts": len(ws._charts),
        "comment": ws["A1"].comment.text if ws["A1"].comment else None,
    }
    a2 = ws["A2"]
    out["info"][ws.title]["A2"] = {
        "bold": a2.font.b, "font": a2.font.name, "size": a2.font.sz, "underline": a2.font.u,
        "color": a2.font.color.rgb if a2.font.color is not None else None,
        "fill": a2.fill.fgColor.rgb if a2.fill.patternType == "solid" else None,
        "format": a2.number_format, "horizontal": a2.alignment.horizontal, "vertical": a2.alignment.vertical,
        "wrap": a2.alignment.wrap_text,
        "top": [a2.border.top.style, a2.border.top.color.rgb if a2.border.top.color is not None else None],
        "left": a2.border.left.style,
    }
print(json.dumps(out, default=str))
)PY";

using test::cell_patch;

std::map<std::string, std::pair<std::string, std::uint64_t>> entries_of(const std::string& bytes) {
  const zip::Archive archive(bytes);
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    const zip::EntryInfo info = archive.entry(i);
    out[info.name] = {archive.read_entry(i, 1ull << 30), info.compressed_size};
  }
  return out;
}

class XlsxEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PYTHON_MODULES("openpyxl");
    const fs::path path = dir_.path() / "fixture.xlsx";
    test::run_python(kWriteFixture, {path.string()});
    original_ = test::read_file(path);
  }

  // Saves the batch, has openpyxl inspect the result and LibreOffice open it.
  Json saved(const SpreadsheetPatches& patches) {
    const SpreadsheetSave save =
        save_spreadsheet_changes("livro.xlsx", original_, text::sha256_hex(original_), patches);
    result_ = save.content;
    view_ = save.view;
    const fs::path path = dir_.path() / "saved.xlsx";
    std::ofstream(path, std::ios::binary) << result_;
    const Json seen = Json::parse(test::run_python(kInspect, {path.string()}));
    if (std::getenv("QV_SKIP_LIBREOFFICE") == nullptr) {
      const fs::path converted = test::soffice_convert(path, "Calc MS Excel 2007 XML", "xlsx", dir_.path() / "lo");
      EXPECT_TRUE(fs::exists(converted)) << "LibreOffice could not convert the saved file";
      if (fs::exists(converted)) libreoffice_ = Json::parse(test::run_python(kInspect, {converted.string()}));
    }
    return seen;
  }

  std::string refusal(const SpreadsheetPatches& patches) {
    try {
      apply_spreadsheet_patches(original_, patches);
      return "applied";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      return error.message;
    }
  }

  test::TempDir dir_;
  std::string original_;
  std::string result_;
  SpreadsheetWorkbook view_;
  Json libreoffice_;
};

TEST_F(XlsxEdits, CellValuesFormulasAndStylesReachOpenpyxlAndLibreOffice) {
  SpreadsheetCellStyle style;
  style.bold = true;
  style.font_color = "#1f4e79";
  style.fill_color = "#ffff00";
  style.number_format = "0.000";
  style.horizontal_align = "center";
  style.vertical_align = "middle";
  style.wrap = true;
  SpreadsheetCellBorders borders;
  borders.top = SpreadsheetBorderSide{"thin", "#ff0000"};
  borders.left = SpreadsheetBorderSide{"Thin", std::nullopt};
  style.borders = borders;
  SpreadsheetPatches patches;
  patches.push_back(cell_patch("Dados", 1, 0, "olá", std::nullopt, style));
  patches.push_back(cell_patch("Dados", 2, 0, "123"));
  patches.push_back(cell_patch("Dados", 2, 2, "1e3"));
  patches.push_back(cell_patch("Dados", 2, 3, " 5"));
  patches.push_back(cell_patch("Dados", 2, 4, "1.234,5"));
  patches.push_back(cell_patch("Dados", 3, 0, "False"));
  patches.push_back(cell_patch("Dados", 3, 2, "#n/a"));
  patches.push_back(cell_patch("Dados", 3, 3, "nan"));
  patches.push_back(cell_patch("Dados", 3, 4, Json::array({1, 2})));
  patches.push_back(cell_patch("Dados", 0, 2, 5));  // had a formula
  patches.push_back(cell_patch("Dados", 0, 3, "ignorado", "==B1+1"));
  patches.push_back(cell_patch("Dados", 0, 1, ""));
  patches.push_back({P::Freeze{"x", "Dados", 2, 1}});
  const Json seen = saved(patches);
  const Json& cells = seen["cells"]["Dados"];
  EXPECT_EQ(cells["A2"]["value"], "olá");
  EXPECT_EQ(cells["A3"]["value"], 123);
  EXPECT_EQ(cells["C3"]["value"], 1000);
  EXPECT_EQ(cells["D3"]["value"], " 5");
  EXPECT_EQ(cells["E3"]["value"], "1.234,5");
  EXPECT_EQ(cells["A4"]["value"], false);
  EXPECT_EQ(cells["C4"]["value"], "#N/A");
  EXPECT_EQ(cells["C4"]["type"], "e");
  EXPECT_EQ(cells["D4"]["value"], "nan");
  EXPECT_EQ(cells["E4"]["value"], "[1,2]");
  EXPECT_EQ(cells["C1"]["value"], 5);
  EXPECT_EQ(cells["D1"]["value"], "=B1+1");
  EXPECT_FALSE(cells.contains("B1"));
  const Json& a2 = seen["info"]["Dados"]["A2"];
  EXPECT_EQ(a2["bold"], true);
  EXPECT_EQ(a2["font"], "Calibri");
  EXPECT_EQ(a2["size"], 11.0);
  EXPECT_EQ(a2["color"], "FF1F4E79");
  EXPECT_EQ(a2["fill"], "FFFFFF00");
  EXPECT_EQ(a2["format"], "0.000");
  EXPECT_EQ(a2["horizontal"], "center");
  EXPECT_EQ(a2["vertical"], "center");
  EXPECT_EQ(a2["wrap"], true);
  EXPECT_EQ(a2["top"], Json::array({"thin", "FFFF0000"}));
  EXPECT_EQ(a2["left"], nullptr) << "a style name in other letter case changes nothing";
  EXPECT_EQ(seen["info"]["Dados"]["freeze"], "B3");
  // The cached value of the formula cell stays beside its new formula.
  EXPECT_EQ(view_.sheets[0].cells.at("0:3").formula, std::optional<std::string>("=B1+1"));
  EXPECT_EQ(view_.sheets[0].cells.at("0:3").computed_value, Json("texto"));
  // Parts the edits did not touch came along.
  const Json& info = seen["info"]["Dados"];
  EXPECT_EQ(info["conditional"], 1);
  EXPECT_EQ(info["validations"], 1);
  EXPECT_EQ(info["charts"], 1);
  EXPECT_EQ(info["comment"], "nota");
  EXPECT_EQ(seen["info"]["Tabela"]["tables"], Json::array({"T1"}));
  EXPECT_EQ(seen["defined"], Json::parse(R"([["Global", null], ["Local", "Outra"]])"));
  if (!libreoffice_.is_null()) {
    EXPECT_EQ(libreoffice_["cells"]["Dados"]["A3"]["value"], 123);
    EXPECT_EQ(libreoffice_["cells"]["Dados"]["A2"]["value"], "olá");
    EXPECT_EQ(libreoffice_["info"]["Dados"]["A2"]["bold"], true);
    EXPECT_EQ(libreoffice_["sheets"], Json::array({"Dados", "Tabela", "Outra"}));
  }
}

TEST_F(XlsxEdits, UntouchedEntriesAreCopiedAsTheyAre) {
  SpreadsheetPatches patches;
  patches.push_back(cell_patch("Tabela", 6, 0, "nova"));
  saved(patches);
  const auto before = entries_of(original_);
  const auto after = entries_of(result_);
  std::set<std::string> changed;
  for (const auto& [name, entry] : after) {
    const auto found = before.find(name);
    if (found == before.end() || found->second != entry) changed.insert(name);
  }
  // The edited sheet changes; a calculation chain, where there is one, goes
  // with its relationship and content type.
  std::set<std::string> expected{"xl/worksheets/sheet2.xml"};
  if (before.count("xl/calcChain.xml")) expected.insert({"[Content_Types].xml", "xl/_rels/workbook.xml.rels"});
  EXPECT_EQ(changed, expected);
  for (const auto& [name, entry] : before) {
    if (name != "xl/calcChain.xml") {
      EXPECT_TRUE(after.count(name)) << name;
    }
  }
  for (const char* kind : {"xl/charts/", "xl/drawings/", "comment", "xl/tables/", "xl/theme/"}) {
    bool copied = false;
    for (const auto& [name, entry] : before)
      copied = copied || (name.find(kind) != std::string::npos && !changed.count(name));
    EXPECT_TRUE(copied) << kind << " parts are copied unchanged";
  }
}

TEST_F(XlsxEdits, LayoutEditsAndSheetOperations) {
  SpreadsheetPatches patches;
  patches.push_back({P::Merge{"x", "Dados", {7, 2, 8, 3}}});
  patches.push_back({P::Merge{"x", "Dados", {7, 2, 8, 3}}});
  patches.push_back({P::Unmerge{"x", "Dados", {4, 0, 5, 1}}});
  patches.push_back({P::Freeze{"x", "Dados", 1, 0}});
  patches.push_back({P::SetFilter{"x", "Dados", SpreadsheetRange{0, 0, 3, 2}}});
  patches.push_back({P::ResizeRow{"x", "Dados", 3, 20}});
  patches.push_back({P::ResizeColumn{"x", "Dados", 5, 75}});
  patches.push_back({P::AddSheet{"novo-id", "  Nova  ", 0}});
  patches.push_back(cell_patch("qualquer", 0, 0, "na nova", std::nullopt, std::nullopt, "novo-id"));
  patches.push_back({P::RenameSheet{"sheet-2", "Tabela", "Tabela2"}});
  patches.push_back(cell_patch("Tabela", 6, 0, "renomeada", std::nullopt, std::nullopt, "sheet-2"));
  patches.push_back({P::ReorderSheet{"x", "Outra", 1}});
  patches.push_back({P::SetFilter{"x", "Outra", std::nullopt}});
  const Json seen = saved(patches);
  EXPECT_EQ(seen["sheets"], Json::array({"  Nova  ", "Outra", "Dados", "Tabela2"}));
  const Json& info = seen["info"]["Dados"];
  EXPECT_EQ(info["merges"], Json::array({"C8:D9", "C8:D9"}));
  EXPECT_EQ(info["freeze"], "A2");
  EXPECT_EQ(info["filter"], "A1:C4");
  EXPECT_EQ(info["heights"]["4"], 15.0);
  EXPECT_EQ(info["widths"]["F"], 10.0);
  EXPECT_EQ(seen["cells"]["  Nova  "]["A1"]["value"], "na nova");
  EXPECT_EQ(seen["cells"]["Tabela2"]["A7"]["value"], "renomeada");
  // The scoped name follows its sheet to its new position.
  EXPECT_EQ(seen["defined"], Json::parse(R"([["Global", null], ["Local", "Outra"]])"));
  EXPECT_EQ(seen["info"]["Tabela2"]["tables"], Json::array({"T1"}));
  EXPECT_EQ(view_.sheets[0].freeze.rows, 0u);
  EXPECT_EQ(view_.sheets[2].freeze.rows, 1u);
  if (!libreoffice_.is_null()) {
    EXPECT_EQ(libreoffice_["sheets"], seen["sheets"]);
    EXPECT_EQ(libreoffice_["info"]["Dados"]["merges"], Json::array({"C8:D9"}));
    // LibreOffice's headless conversion writes no panes, not even for a
    // file of openpyxl's own: they are checked through openpyxl alone.
  }
}

TEST_F(XlsxEdits, RemovingASheetTakesItsPartsAndScopedNames) {
  SpreadsheetPatches patches;
  patches.push_back({P::RemoveSheet{"sheet-2", "Tabela"}});
  patches.push_back({P::AddSheet{"n", "Depois", 9}});
  const Json seen = saved(patches);
  EXPECT_EQ(seen["sheets"], Json::array({"Dados", "Outra", "Depois"}));
  EXPECT_EQ(seen["defined"], Json::parse(R"([["Global", null], ["Local", "Outra"]])")) << "renumbered with the removal";
  const auto after = entries_of(result_);
  EXPECT_FALSE(after.count("xl/worksheets/sheet2.xml"));
  EXPECT_FALSE(after.count("xl/worksheets/_rels/sheet2.xml.rels"));
  EXPECT_EQ(after.at("[Content_Types].xml").first.find("/xl/worksheets/sheet2.xml\""), std::string::npos);
  // The added sheet takes a new number, never the removed one's.
  EXPECT_NE(after.at("xl/workbook.xml").first.find(R"(name="Depois" sheetId="4")"), std::string::npos)
      << after.at("xl/workbook.xml").first;
  if (!libreoffice_.is_null()) {
    EXPECT_EQ(libreoffice_["sheets"], seen["sheets"]);
  }
}

TEST_F(XlsxEdits, SheetRefusalsAndAFailingLastPatch) {
  const auto one = [](SpreadsheetPatch patch) {
    SpreadsheetPatches out;
    out.push_back(std::move(patch));
    return out;
  };
  struct Case {
    const char* what;
    SpreadsheetPatches patches;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"cell on a missing sheet", one(cell_patch("Sumida", 0, 0, 1)), "A aba “Sumida” não existe mais."});
  cases.push_back({"merge on a missing sheet", one({P::Merge{"x", "Sumida", {0, 0, 1, 1}}}), "A aba não existe mais."});
  cases.push_back({"sheet names compare with case", one({P::Freeze{"x", "dados", 1, 1}}), "A aba não existe mais."});
  cases.push_back(
      {"add a name in use", one({P::AddSheet{"x", "Outra", 0}}), "Não foi possível criar a aba: Name Duplicate"});
  cases.push_back(
      {"remove a missing sheet", one({P::RemoveSheet{"x", "Sumida"}}), "Não foi possível excluir a aba: Not Found"});
  cases.push_back({"rename to its own name", one({P::RenameSheet{"x", "Outra", "Outra"}}),
                   "Não foi possível renomear a aba: Name Duplicate"});
  cases.push_back({"rename in other letter case", one({P::RenameSheet{"x", "Outra", "OUTRA"}}), "applied"});
  SpreadsheetPatches failing_last;
  failing_last.push_back(cell_patch("Dados", 0, 0, "mudou"));
  failing_last.push_back({P::RemoveSheet{"x", "Sumida"}});
  cases.push_back({"a failing last patch", std::move(failing_last), "Não foi possível excluir a aba: Not Found"});
  for (Case& c : cases) EXPECT_EQ(refusal(c.patches), c.message) << c.what;

  const std::string single = create_spreadsheet_file();
  try {
    apply_spreadsheet_patches(single, one({P::RemoveSheet{"x", "Sumida"}}));
    ADD_FAILURE() << "removed the last sheet";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "A última aba da planilha não pode ser excluída.");
  }
  try {
    apply_spreadsheet_patches("no zip", one({P::Freeze{"x", "Dados", 1, 1}}));
    ADD_FAILURE() << "edited no package";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message.rfind("Não foi possível preparar a planilha para edição: ", 0), 0u) << error.message;
  }
}

// A package no office program writes this way: a shared formula whose
// master is edited, a row style and a column style, a shared string cached
// under a new formula.
TEST(XlsxCellEdits, SharedFormulasRowAndColumnStylesAndCachedStrings) {
  const std::string styles =
      std::string("<styleSheet xmlns=\"") + test::kMainNs +
      "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><scheme val=\"minor\"/></font>"
      "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
      "patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"10\" fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\"/></cellXfs></styleSheet>";
  const std::string sheet = test::worksheet(
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c><c r="C1"><f t="shared" ref="C1:C3" si="0">A1+B1</f><v>3</v></c><c r="D1" t="s"><v>0</v></c></row>)"
      R"(<row r="2"><c r="A2"><v>3</v></c><c r="B2"><v>4</v></c><c r="C2"><f t="shared" si="0"/><v>7</v></c></row>)"
      R"(<row r="3"><c r="C3"><f t="shared" si="0"/><v>0</v></c></row><row r="4" s="1" customFormat="1"/></sheetData>)",
      R"(<cols><col min="2" max="3" width="12" style="2" customWidth="1"/></cols>)");
  const std::string content = test::xlsx({{"S", sheet}}, test::shared_strings({"<t>em cache</t>"}), styles);
  SpreadsheetPatches patches;
  patches.push_back(cell_patch("S", 0, 2, 9));
  patches.push_back(cell_patch("S", 0, 3, nullptr, "=C1*2"));
  patches.push_back(cell_patch("S", 3, 1, "linha"));
  patches.push_back(cell_patch("S", 5, 1, "coluna"));
  SpreadsheetCellStyle family;
  family.font_family = "Arial";
  family.underline = true;
  patches.push_back(cell_patch("S", 6, 0, "x", std::nullopt, family));
  const SpreadsheetSave save = save_spreadsheet_changes("p.xlsx", content, text::sha256_hex(content), patches);
  const SpreadsheetSheet& s = save.view.sheets.at(0);
  EXPECT_EQ(s.cells.at("0:2").value, Json(9));
  EXPECT_FALSE(s.cells.at("0:2").formula);
  EXPECT_EQ(s.cells.at("1:2").formula, std::optional<std::string>("=A2+B2"));
  EXPECT_EQ(s.cells.at("2:2").formula, std::optional<std::string>("=A3+B3"));
  EXPECT_EQ(s.cells.at("0:3").formula, std::optional<std::string>("=C1*2"));
  EXPECT_EQ(s.cells.at("0:3").computed_value, Json("em cache"));
  ASSERT_TRUE(s.cells.at("3:1").style);
  EXPECT_EQ(s.cells.at("3:1").style->bold, std::optional<bool>(true)) << "the row style wins";
  ASSERT_TRUE(s.cells.at("5:1").style);
  EXPECT_EQ(s.cells.at("5:1").style->number_format, std::optional<std::string>("0.00%")) << "the column style";
  ASSERT_TRUE(s.cells.at("6:0").style);
  EXPECT_EQ(s.cells.at("6:0").style->font_family, std::optional<std::string>("Arial"));
  EXPECT_EQ(s.cells.at("6:0").style->underline, std::optional<bool>(true));
  const zip::Archive archive(save.content);
  std::string styles_after;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    if (archive.entry(i).name == "xl/styles.xml") styles_after = archive.read_entry(i, 1 << 20);
  }
  EXPECT_NE(styles_after.find(R"(<name val="Arial"/><scheme val="none"/>)"), std::string::npos) << styles_after;
  // A first edit in a column without a record gives it one of the default width.
  std::string sheet_after;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    if (archive.entry(i).name == "xl/worksheets/sheet1.xml") sheet_after = archive.read_entry(i, 1 << 20);
  }
  EXPECT_NE(sheet_after.find(R"(<col min="1" max="1" width="8.38"/>)"), std::string::npos) << sheet_after;
}

TEST(XlsxSheetOperations, DocumentPropertiesListTheSheets) {
  const std::string blank = create_spreadsheet_file();
  SpreadsheetPatches patches;
  patches.push_back({P::AddSheet{"n", "Nova", 0}});
  patches.push_back({P::RenameSheet{"sheet-1", "Sheet1", "Primeira"}});
  const std::string saved = apply_spreadsheet_patches(blank, patches);
  const auto entries = entries_of(saved);
  const std::string& app = entries.at("docProps/app.xml").first;
  EXPECT_NE(app.find("<vt:i4>2</vt:i4>"), std::string::npos) << app;
  EXPECT_NE(
      app.find(
          R"(<vt:vector size="2" baseType="lpstr"><vt:lpstr>Nova</vt:lpstr><vt:lpstr>Primeira</vt:lpstr></vt:vector>)"),
      std::string::npos)
      << app;
  // Cell edits alone leave the properties as they were stored.
  SpreadsheetPatches cells;
  cells.push_back(cell_patch("Sheet1", 0, 0, 1));
  EXPECT_EQ(entries_of(apply_spreadsheet_patches(blank, cells)).at("docProps/app.xml"),
            entries_of(blank).at("docProps/app.xml"));
}

TEST(XlsxCellEdits, ColoursAndRanges) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"#1f4e79", "FF1F4E79"}, Case{"80ff0000", "80FF0000"}, Case{"##abcdef", "FFABCDEF"}, Case{"red", "RED"}}) {
    EXPECT_EQ(normalize_argb_color(c.in), c.out) << c.in;
  }
  EXPECT_EQ(format_a1_range({0, 0, 0, 0}), "A1:A1");
  EXPECT_EQ(format_a1_range({1, 25, 9, 26}), "Z2:AA10");
  EXPECT_EQ(format_a1_range({0, 701, 0, 702}), "ZZ1:AAA1");
}

}  // namespace
}  // namespace qv
