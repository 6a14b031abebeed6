// What the XLSX writer's workbooks mean to readers that are not ours, for
// fixed inputs: openpyxl reads every cell's value, type and formula, the
// styles the edits set, the sheets, merges, panes, filters, sizes and the
// table, and LibreOffice opens each workbook and keeps its values. The
// writer may change how it writes (element order, attributes, deflate
// settings) as long as all of that holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "json/json.h"
#include "package_builder.h"
#include "patch_builders.h"
#include "soffice_convert.h"
#include "spreadsheet/write/blank_workbook.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using P = SpreadsheetPatch;

// openpyxl's reading of a workbook (argv[1]): per sheet its state, every
// cell with a value (formulas as written, with the value cached beside
// them), the styles of the cells that have one, and the sheet's records.
constexpr const char* kRead = R"PY(
import sys, json
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
cached = openpyxl.load_workbook(sys.argv[1], data_only=True)
out = {"sheets": wb.sheetnames}
for ws in wb.worksheets:
    cells, styles = {}, {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                cells[c.coordinate] = {"value": c.value, "type": c.data_type,
                                       "cached": cached[ws.title][c.coordinate].value}
            if c.has_style and c.style_id != 0:
                f, a = c.font, c.alignment
                styles[c.coordinate] = {
                    "font": f.name, "size": f.sz, "bold": bool(f.b),
                    "fill": c.fill.fgColor.rgb if c.fill.patternType == "solid" else None,
                    "horizontal": a.horizontal, "wrap": bool(a.wrap_text), "format": c.number_format}
    out[ws.title] = {
        "state": ws.sheet_state, "cells": cells, "styles": styles,
        "merges": sorted(str(m) for m in ws.merged_cells.ranges),
        "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref,
        "heights": {str(k): v.ht for k, v in ws.row_dimensions.items() if v.ht},
        "widths": {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth},
        "tables": dict(ws.tables.items()),
    }
print(json.dumps(out, default=str))
)PY";

std::string styles_part() {
  return std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + test::kMainNs +
         "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
         "</styleSheet>";
}

// Two sheets with shared strings, a shared formula, merges, column records
// and a table; each concern of the writer has something to change.
std::string fixture() {
  const std::string first = test::worksheet(
      "<sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>10</v></c>"
      "<c r=\"C1\"><f t=\"shared\" ref=\"C1:C3\" si=\"0\">B1*2</f><v>20</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>3</v></c>"
      "<c r=\"C2\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>"
      "<row r=\"3\" ht=\"30\" customHeight=\"1\"><c r=\"B3\"><v>4</v></c>"
      "<c r=\"C3\"><f t=\"shared\" si=\"0\"/><v>8</v></c>"
      "<c r=\"E3\" t=\"inlineStr\"><is><t>solto</t></is></c></row>"
      "<row r=\"6\"><c r=\"A6\"><f>SUM(B1:B3)</f><v>17</v></c></row>"
      "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A4:B5\"/></mergeCells>"
      "<tableParts count=\"1\"><tablePart r:id=\"rIdT\"/></tableParts>",
      "<dimension ref=\"A1:E6\"/><cols><col min=\"2\" max=\"3\" width=\"12\" customWidth=\"1\"/></cols>");
  const std::string table = std::string("<?xml version=\"1.0\"?><table xmlns=\"") + test::kMainNs +
                            "\" id=\"1\" name=\"T1\" displayName=\"T1\" ref=\"A1:C3\"><tableColumns count=\"3\">"
                            "<tableColumn id=\"1\" name=\"Nome\"/><tableColumn id=\"2\" name=\"Valor\"/>"
                            "<tableColumn id=\"3\" name=\"Dobro\"/></tableColumns></table>";
  const std::string table_rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rIdT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" "
      "Target=\"../tables/table1.xml\"/></Relationships>";
  const std::string second =
      test::worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c></row></sheetData>");
  std::vector<test::Part> parts =
      test::workbook_parts({{"Dados", first, "", {{"xl/worksheets/_rels/sheet1.xml.rels", table_rels},
                                                  {"xl/tables/table1.xml", table}}},
                            {"Outra", second, "", {}}},
                           test::shared_strings({"<t>Nome</t>", "<t>Valor</t>", "<t>fica</t>"}), styles_part());
  // Other readers find the parts by their content types.
  const std::string ml = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  parts.front().content =
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ml + "sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ml + "worksheet+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"" + ml + "worksheet+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + ml + "sharedStrings+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"" + ml + "styles+xml\"/>"
      "<Override PartName=\"/xl/tables/table1.xml\" ContentType=\"" + ml + "table+xml\"/></Types>";
  return test::zip_parts(parts);
}

SpreadsheetPatches every_kind_of_edit() {
  SpreadsheetCellStyle style;
  style.font_family = "Arial";
  style.font_size = 14;
  style.bold = true;
  style.fill_color = "#ffcc00";
  style.horizontal_align = "center";
  style.wrap = true;
  style.number_format = "0.00";
  SpreadsheetPatches patches;
  patches.push_back(test::cell_patch("Dados", 0, 1, 12.5, std::nullopt, style));
  patches.push_back(test::cell_patch("Dados", 1, 0, "novo texto"));
  patches.push_back(test::cell_patch("Dados", 7, 4, "", std::string("B1+B2")));
  patches.push_back({P::InsertRows{"x", "Dados", 1, 2}});
  patches.push_back({P::DeleteColumns{"x", "Dados", 3, 1}});
  patches.push_back({P::InsertColumns{"x", "Dados", 0, 1}});
  patches.push_back({P::DeleteRows{"x", "Dados", 9, 1}});
  patches.push_back({P::Merge{"x", "Dados", {10, 1, 11, 2}}});
  patches.push_back({P::Unmerge{"x", "Dados", {5, 1, 6, 2}}});
  patches.push_back({P::Freeze{"x", "Dados", 1, 1}});
  patches.push_back({P::SetFilter{"x", "Dados", SpreadsheetRange{0, 0, 4, 3}}});
  patches.push_back({P::ResizeRow{"x", "Dados", 2, 40}});
  patches.push_back({P::ResizeColumn{"x", "Dados", 4, 90}});
  patches.push_back({P::AddSheet{"novo", "Nova", 1}});
  patches.push_back(test::cell_patch("Nova", 0, 0, "na nova", std::nullopt, std::nullopt, "novo"));
  patches.push_back({P::RenameSheet{"x", "Outra", "Outra2"}});
  patches.push_back({P::ReorderSheet{"x", "Outra2", 0}});
  return patches;
}

// The names and uncompressed contents of a package's entries.
std::map<std::string, std::string> entry_contents(const std::string& bytes) {
  const zip::Archive archive(bytes);
  std::map<std::string, std::string> out;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) out[archive.entry(i).name] = archive.read_entry(i, 1ull << 30);
  return out;
}

// JSON compared as values: maps in any key order.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A sheet as openpyxl reads it, without its column widths (checked apart,
// as sizes converted from pixels).
Json sheet(const char* cells, const char* styles = "{}", const char* records = "{}") {
  Json out{{"state", "visible"}, {"cells", Json::parse(cells)}, {"styles", Json::parse(styles)}, {"merges", Json::array()},
           {"freeze", nullptr}, {"filter", nullptr}, {"heights", Json::object()}, {"tables", Json::object()}};
  out.update(Json::parse(records));
  return out;
}

class XlsxWrittenWorkbooks : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PYTHON_MODULES("openpyxl"); }

  // openpyxl's reading of the workbook, and of LibreOffice's conversion of it
  // (null without LibreOffice).
  std::pair<Json, Json> read(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / (name + ".xlsx");
    std::ofstream(path, std::ios::binary) << bytes;
    Json ours = Json::parse(test::run_python(kRead, {path.string()}));
    Json theirs;
    if (std::getenv("QV_SKIP_LIBREOFFICE") == nullptr) {
      const fs::path converted = test::soffice_convert(path, "Calc MS Excel 2007 XML", "xlsx", dir_ / name);
      if (fs::exists(converted)) theirs = Json::parse(test::run_python(kRead, {converted.string()}));
    }
    return {std::move(ours), std::move(theirs)};
  }

  test::TempDir dir_;
};

TEST_F(XlsxWrittenWorkbooks, FixedInputsMeanWhatTheEditsSay) {
  const std::string blank = create_spreadsheet_file();
  const std::string package = fixture();
  const std::string edited = apply_spreadsheet_patches(package, every_kind_of_edit());
  struct Case {
    const char* what;
    std::string bytes;
    Json sheets;  // name and reading of each, in their order
  };
  const Case cases[] = {
      {"blank workbook", blank, Json::array({Json::array({"Sheet1", sheet("{}")})})},
      {"blank workbook with one cell",
       apply_spreadsheet_patches(blank, test::batch(test::cell_patch("Sheet1", 2, 1, 7.0))),
       Json::array({Json::array({"Sheet1", sheet(R"J({"B3": {"value": 7, "type": "n", "cached": 7}})J")})})},
      // Rows 2-3 inserted, column D removed, a column inserted before A and
      // row 10 (where the new formula went) removed: every cell, formula,
      // merge, size, filter and the table moved with them; the shared
      // formula is written out per cell.
      {"every kind of edit", edited,
       Json::array({
           Json::array({"Outra2", sheet(R"J({"A1": {"value": "fica", "type": "s", "cached": "fica"}})J")}),
           Json::array(
               {"Dados",
                sheet(R"J({"B1": {"value": "Nome", "type": "s", "cached": "Nome"},
                          "C1": {"value": 12.5, "type": "n", "cached": 12.5},
                          "D1": {"value": "=C1*2", "type": "f", "cached": 20},
                          "B4": {"value": "novo texto", "type": "s", "cached": "novo texto"},
                          "C4": {"value": 3, "type": "n", "cached": 3},
                          "D4": {"value": "=C4*2", "type": "f", "cached": 6},
                          "C5": {"value": 4, "type": "n", "cached": 4},
                          "D5": {"value": "=C5*2", "type": "f", "cached": 8},
                          "E5": {"value": "solto", "type": "s", "cached": "solto"},
                          "B8": {"value": "=SUM(C1:C5)", "type": "f", "cached": 17}})J",
                      R"J({"C1": {"font": "Arial", "size": 14.0, "bold": true, "fill": "FFFFCC00",
                                 "horizontal": "center", "wrap": true, "format": "0.00"}})J",
                      R"J({"merges": ["B11:C12"], "freeze": "B2", "filter": "A1:D5",
                          "heights": {"3": 30.0, "5": 30.0}, "tables": {"T1": "B1:D5"}})J")}),
           Json::array({"Nova", sheet(R"J({"A1": {"value": "na nova", "type": "s", "cached": "na nova"}})J")}),
       })},
      {"sheet removed",
       apply_spreadsheet_patches(package, test::batch(SpreadsheetPatch{P::RemoveSheet{"x", "Dados"}})),
       Json::array({Json::array({"Outra", sheet(R"J({"A1": {"value": "fica", "type": "s", "cached": "fica"}})J")})})},
  };
  Json dados_widths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [ours, libreoffice] = read(std::to_string(&c - cases), c.bytes);
    Json names = Json::array();
    for (const Json& expected : c.sheets) names.push_back(expected[0]);
    EXPECT_EQ(ours["sheets"], names);
    for (const Json& expected : c.sheets) {
      const std::string name = expected[0];
      Json seen = ours[name];
      seen.erase("widths");
      EXPECT_EQ(plain(seen), plain(expected[1])) << name;
      if (name == "Dados") dados_widths = ours[name]["widths"];
      if (libreoffice.is_null()) continue;
      // LibreOffice opens it as the same workbook: sheets, cells, formulas,
      // merges, the table and the styles the edits set.
      EXPECT_EQ(libreoffice["sheets"], names);
      const Json& opened = libreoffice[name];
      EXPECT_EQ(plain(opened["cells"]), plain(expected[1]["cells"])) << name;
      EXPECT_EQ(opened["merges"], expected[1]["merges"]) << name;
      EXPECT_EQ(plain(opened["tables"]), plain(expected[1]["tables"])) << name;
      for (const auto& [cell, style] : expected[1]["styles"].items()) {
        EXPECT_EQ(plain(opened["styles"][cell]), plain(style)) << cell;
      }
    }
  }
  // The resized column is 90 pixels wide, the moved ones keep their width.
  EXPECT_NEAR(dados_widths.value("E", 0.0), 12.14, 0.01);
  EXPECT_EQ(dados_widths.value("C", 0.0), 12.0);
  EXPECT_EQ(dados_widths.value("D", 0.0), 12.0);
  // Worksheets read in pieces that cut records apart are written alike.
  EXPECT_EQ(entry_contents(apply_spreadsheet_patches(package, every_kind_of_edit(), {7})), entry_contents(edited));
}

}  // namespace
}  // namespace qv
