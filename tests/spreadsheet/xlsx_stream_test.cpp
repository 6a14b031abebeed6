// Edited worksheets are rewritten as streams: the cut between the pieces the
// part is read in falls anywhere (inside a tag, a CDATA section, a long
// row), shared formulas are written out as their rows pass, the rest of a
// large sheet keeps its compressed data, and parts the stream cannot edit
// safely are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>

#include "package_builder.h"
#include "patch_builders.h"
#include "soffice_convert.h"
#include "spreadsheet/edit/save.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/digest.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using P = SpreadsheetPatch;

using test::batch;

// A SetCell on sheet S.
SpreadsheetPatch cell(std::uint64_t row, std::uint64_t column, Json value,
                      std::optional<std::string> formula = std::nullopt) {
  return test::cell_patch("S", row, column, std::move(value), std::move(formula));
}

std::uint64_t entry_index(const zip::Archive& archive, const std::string& name) {
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    if (archive.entry(i).name == name) return i;
  }
  ADD_FAILURE() << name << " missing";
  return 0;
}

std::string part_text(const std::string& package, const std::string& name = "xl/worksheets/sheet1.xml") {
  const zip::Archive archive(package);
  return archive.read_entry(entry_index(archive, name), 1ull << 30);
}

std::string message_of(const std::string& content, const SpreadsheetPatches& patches) {
  try {
    apply_spreadsheet_patches(content, patches);
    return "applied";
  } catch (const AppError& error) {
    return error.message;
  }
}

// A sheet with what a stream must step over whole: a comment and a CDATA
// section that hold "</row>", an attribute value with ">", positions written
// with character references, a processing instruction, a row and cells
// without positions, a shared formula, an empty row, a row of 2,000 cells and
// children after the cell data.
std::string tricky_sheet() {
  std::string long_row = "<row r=\"7\">";
  for (std::uint32_t c = 0; c < 2000; ++c) {
    long_row += "<c r=\"" + spreadsheet::column_letters(c) + "7\"><v>" + std::to_string(c) + "</v></c>";
  }
  long_row += "</row>";
  return test::worksheet(
      "<sheetData><!-- not a row: </row> -->"
      "<row r=\"1\" spans=\"1:3\" note=\"1 > 0\"><c r=\"A1\" "
      "t=\"inlineStr\"><is><t><![CDATA[a</row><c>b]]></t></is></c>"
      "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f><v>2</v></c><c r=\"C1\" s=\"1\"><v>7</v></c></row>"
      "<row r=\"&#50;\"><c r=\"A&#x32;\"><v>1</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row>"
      "<row><c><v>2</v></c><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>4</v></c><?qv ainda?></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c r=\"B4\"><f t=\"shared\" si=\"0\"/></c></row>"
      "<row r=\"6\" ht=\"30\" customHeight=\"1\"/>" +
          long_row +
          "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A6:B6\"/></mergeCells>"
          "<extLst><ext uri=\"{0}\"><x14:thing xmlns:x14=\"urn:x14\" a=\"1\"/></ext></extLst>",
      "<sheetPr><tabColor rgb=\"FF00FF00\"/></sheetPr><dimension ref=\"A1:BXX7\"/>"
      "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><cols><col min=\"2\" max=\"3\" width=\"12\"/></cols>");
}

TEST(XlsxStreaming, WhereThePiecesAreCutDoesNotChangeTheResult) {
  const std::string content = test::xlsx({{"S", tricky_sheet()}}, test::shared_strings({"<t>partilhado</t>"}));
  std::vector<std::pair<const char*, SpreadsheetPatches>> batches;
  batches.emplace_back("cells", batch(cell(0, 0, "novo"), cell(5, 1, 3.5), cell(2, 5, "x"), cell(9, 3, "linha nova"),
                                      cell(6, 1500, "longa")));
  batches.emplace_back("structure", batch(P{P::InsertRows{"x", "S", 1, 2}}, cell(0, 1, nullptr, "=A1+1"),
                                          P{P::DeleteColumns{"x", "S", 2, 1}}, P{P::Merge{"x", "S", {0, 0, 1, 1}}},
                                          P{P::ResizeRow{"x", "S", 3, 40}}, cell(8, 50, "meio da linha longa")));
  batches.emplace_back("a shared formula's first cell, then rows",
                       batch(cell(0, 1, 9), P{P::InsertRows{"x", "S", 2, 1}}));
  for (const auto& [what, patches] : batches) {
    SCOPED_TRACE(what);
    const std::string whole = part_text(apply_spreadsheet_patches(content, patches));
    for (const std::size_t piece : {1u, 5u, 64u, 4096u}) {
      EXPECT_TRUE(part_text(apply_spreadsheet_patches(content, patches, {piece})) == whole) << "piece " << piece;
    }
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(whole.c_str())) << whole.substr(0, 2000);
    EXPECT_NE(whole.find("<!-- not a row: </row> -->"), std::string::npos);
    // The first batch writes over A1.
    EXPECT_EQ(whole.find("<![CDATA[a</row><c>b]]>") != std::string::npos, &patches != &batches[0].second);
    EXPECT_NE(whole.find("<x14:thing xmlns:x14=\"urn:x14\" a=\"1\"/>"), std::string::npos);
  }

  // What the read-back shows of the structure batch.
  const SpreadsheetSave save =
      save_spreadsheet_changes("s.xlsx", content, text::sha256_hex(content), batches[1].second);
  const SpreadsheetSheet& s = save.view.sheets.at(0);
  EXPECT_EQ(s.cells.at("0:0").value, Json("a</row><c>b"));
  EXPECT_EQ(s.cells.at("0:1").formula, std::optional<std::string>("=A1+1"));
  EXPECT_EQ(s.cells.at("3:1").formula, std::optional<std::string>("=A4*2")) << "the shared formula, moved";
  EXPECT_EQ(s.cells.at("3:0").value, Json(1.0)) << "the row and cell placed by character references, moved";
  EXPECT_EQ(s.cells.at("4:0").value, Json(2.0)) << "the row without position, moved";
  EXPECT_EQ(s.cells.at("5:0").value, Json("partilhado"));
  EXPECT_FALSE(s.cells.count("0:2")) << "column C is gone";
  EXPECT_EQ(s.cells.at("8:2").value, Json(3.0)) << "column C of the long row took D's value";
  EXPECT_EQ(s.cells.at("8:50").value, Json("meio da linha longa"));
  EXPECT_EQ(s.row_heights.at("3"), 40.0);
  EXPECT_EQ(s.row_heights.at("7"), 40.0) << "the empty row of 30 points, moved";
  EXPECT_EQ(s.merges.size(), 2u);
}

// Markup of a few MiB (a comment between rows, a CDATA section in a cell)
// read in pieces of 64 bytes comes out whole.
TEST(XlsxStreaming, LongMarkupAcrossManyPieces) {
  const std::string long_text(3u << 20, 'x');
  const std::string sheet =
      test::worksheet("<sheetData><!--" + long_text + "--><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[" +
                      long_text + "]]></t></is></c></row><row r=\"2\"/></sheetData>");
  const std::string content = test::xlsx({{"S", sheet}});
  const std::string saved =
      apply_spreadsheet_patches(content, batch(P{P::InsertRows{"x", "S", 0, 1}}, cell(0, 1, "b")), {64});
  const std::string written = part_text(saved);
  EXPECT_NE(written.find("<!--" + long_text + "-->"), std::string::npos);
  EXPECT_NE(written.find("<c r=\"A2\" t=\"inlineStr\"><is><t><![CDATA[" + long_text + "]]>"), std::string::npos);
  EXPECT_NE(written.find("<row r=\"3\"/>"), std::string::npos);
}

// A sheet of 40,000 rows (about 5 MiB of XML) as an office program deflates
// it, with a cell changed in its first row: the stream stops once past it,
// and the package's end keeps the stored compressed data.
TEST(XlsxStreaming, TheRestOfALargeSheetKeepsItsCompressedData) {
  QV_REQUIRE_PYTHON_MODULES("openpyxl");
  const test::TempDir dir;
  const fs::path path = dir.path() / "grande.xlsx";
  test::run_python(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("S")
for r in range(40000):
    ws.append([r, f"texto {r}", r * 0.5, "=A%d*2" % (r + 1)])
wb.save(sys.argv[1])
)PY",
                   {path.string()});
  const std::string content = test::read_file(path);
  const std::string saved = apply_spreadsheet_patches(content, batch(cell(0, 1, "mudou")));
  const zip::Archive before(content), after(saved);
  const std::string old_data = before.read_stored_data(entry_index(before, "xl/worksheets/sheet1.xml"));
  const std::string new_data = after.read_stored_data(entry_index(after, "xl/worksheets/sheet1.xml"));
  ASSERT_GT(old_data.size(), 400'000u);
  EXPECT_EQ(new_data.substr(new_data.size() - 300'000), old_data.substr(old_data.size() - 300'000))
      << "the end of the compressed data is the stored one";
  std::ofstream(dir.path() / "salvo.xlsx", std::ios::binary) << saved;
  const std::string seen = test::run_python(R"PY(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1])["S"]
print(ws["B1"].value, ws["B40000"].value, ws["D39999"].value, ws.max_row)
)PY",
                                            {(dir.path() / "salvo.xlsx").string()});
  EXPECT_EQ(seen, "mudou texto 39999 =A39999*2 40000\n");
  if (std::getenv("QV_SKIP_LIBREOFFICE") == nullptr) {
    const fs::path converted =
        test::soffice_convert(dir.path() / "salvo.xlsx", "Calc MS Excel 2007 XML", "xlsx", dir.path() / "lo");
    EXPECT_TRUE(fs::exists(converted)) << "LibreOffice could not convert the saved file";
  }
}

// The cells sharing a formula get their own copies, translated from its
// first cell, wherever an edit or a shift makes the sharing wrong.
TEST(XlsxStreaming, SharedFormulasAreWrittenOutAsTheirRowsPass) {
  const std::string sheet = test::worksheet(
      "<sheetData>"
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B4\" "
      "si=\"0\">A1*2</f><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>4</v></c><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>8</v></c></row></sheetData>");
  const std::string content = test::xlsx({{"S", sheet}});
  struct Case {
    const char* what;
    SpreadsheetPatches patches;
    std::map<std::string, std::string> formulas;  // cell key -> formula, "" for none
  };
  std::vector<Case> cases;
  cases.push_back({"rows inserted above",
                   batch(P{P::InsertRows{"x", "S", 0, 1}}),
                   {{"1:1", "=A2*2"}, {"2:1", "=A3*2"}, {"4:1", "=A5*2"}}});
  cases.push_back({"the first cell edited, then rows inserted",
                   batch(cell(0, 1, 7), P{P::InsertRows{"x", "S", 2, 1}}),
                   {{"0:1", ""}, {"1:1", "=A2*2"}, {"3:1", "=A4*2"}, {"4:1", "=A5*2"}}});
  cases.push_back(
      {"the first cell's row deleted", batch(P{P::DeleteRows{"x", "S", 0, 1}}), {{"0:1", "=A1*2"}, {"2:1", "=A3*2"}}});
  cases.push_back({"the first cell edited, then its row deleted",
                   batch(cell(0, 1, 7), P{P::DeleteRows{"x", "S", 0, 1}}),
                   {{"0:1", "=A1*2"}, {"2:1", "=A3*2"}}});
  cases.push_back({"a cell sharing it edited",
                   batch(cell(1, 1, nullptr, "=A2+100")),
                   {{"0:1", "=A1*2"}, {"1:1", "=A2+100"}, {"3:1", "=A4*2"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SpreadsheetSave save = save_spreadsheet_changes("s.xlsx", content, text::sha256_hex(content), c.patches);
    const auto& cells = save.view.sheets.at(0).cells;
    for (const auto& [key, formula] : c.formulas) {
      ASSERT_TRUE(cells.count(key)) << key;
      EXPECT_EQ(cells.at(key).formula.value_or(""), formula) << key;
    }
  }
}

TEST(XlsxStreaming, PartsTheStreamCannotEditAreRefused) {
  const std::string ns = test::kMainNs;
  const std::string prefixed =
      "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"" + ns +
      "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>42</x:v></x:c></x:row></x:sheetData></x:worksheet>";
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><worksheet xmlns=\"" + ns +
                             "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>\xE9</t></is></c></row>"
                             "</sheetData></worksheet>";
  const std::string broken = test::worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></row></sheetData>");
  std::vector<test::Part> prefixed_book = test::workbook_parts({{"S", test::worksheet("<sheetData/>")}});
  for (test::Part& part : prefixed_book) {
    if (part.name == "xl/workbook.xml") {
      part.content = "<?xml version=\"1.0\"?><x:workbook xmlns:x=\"" + ns +
                     "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                     "<x:sheets><x:sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></x:sheets></x:workbook>";
    }
  }
  const std::string prepare = "Não foi possível preparar a planilha para edição: ";
  struct Case {
    const char* what;
    std::string content;
    std::string tail;
  };
  const Case cases[] = {
      {"a worksheet with prefixed elements", test::xlsx({{"S", prefixed}}),
       "xl/worksheets/sheet1.xml: elementos com prefixo de espaço de nomes não podem ser editados"},
      {"a workbook with prefixed elements", test::zip_parts(prefixed_book),
       "xl/workbook.xml: elementos com prefixo de espaço de nomes não podem ser editados"},
      {"a worksheet in another encoding", test::xlsx({{"S", latin1}}),
       "xl/worksheets/sheet1.xml: a parte está codificada em ISO-8859-1; só partes em UTF-8 podem ser editadas"},
      // Second, so that the opening (which reads the first sheet) lets it by.
      {"a worksheet whose end tags do not match", test::xlsx({{"T", test::worksheet("<sheetData/>")}, {"S", broken}}),
       "xl/worksheets/sheet2.xml: XML inválido: marca de fim </row> não corresponde"},
  };
  for (const Case& c : cases) {
    const SpreadsheetPatches patches = batch(cell(0, 1, "x"));
    EXPECT_EQ(message_of(c.content, patches), prepare + c.tail) << c.what;
  }
}

// The save checks that the package opens beside the edits and the
// read-back; which failure it reports stays as if one came after the other.
TEST(XlsxStreaming, ASaveReportsTheOpeningFailureBeforeAPatchFailure) {
  const std::string bad_first = test::xlsx(
      {{"S", test::worksheet("<sheetData><row r=\"0\"/></sheetData>")}, {"T", test::worksheet("<sheetData/>")}});
  const std::string good = test::xlsx({{"S", test::worksheet("<sheetData/>")}, {"T", test::worksheet("<sheetData/>")}});
  const auto saved_message = [](const std::string& content) {
    try {
      save_spreadsheet_changes("s.xlsx", content, text::sha256_hex(content),
                               batch(cell(0, 0, 1), P{P::RemoveSheet{"x", "Sumida"}}));
      return std::string("saved");
    } catch (const AppError& error) {
      return error.message;
    }
  };
  EXPECT_EQ(saved_message(bad_first).rfind("Não foi possível preparar a planilha para edição: Não foi possível ler", 0),
            0u)
      << saved_message(bad_first);
  EXPECT_EQ(saved_message(good), "Não foi possível excluir a aba: Not Found");
}

TEST(XlsxStreaming, ABatchThatChangesNothingKeepsTheSheetAsStored) {
  const std::string content = test::xlsx({{"S", tricky_sheet()}});
  const SpreadsheetPatches patches =
      batch(P{P::SetFilter{"x", "S", std::nullopt}}, P{P::Unmerge{"x", "S", {4, 4, 5, 5}}});
  const std::string saved = apply_spreadsheet_patches(content, patches);
  const zip::Archive before(content), after(saved);
  EXPECT_EQ(after.read_stored_data(entry_index(after, "xl/worksheets/sheet1.xml")),
            before.read_stored_data(entry_index(before, "xl/worksheets/sheet1.xml")));
}

}  // namespace
}  // namespace qv
