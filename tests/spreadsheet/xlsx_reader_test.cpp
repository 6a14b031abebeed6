// The XLSX path on packages written part by part: cell kinds, shared
// formulas, sizes, the grid limits, bounded memory, the package repair and
// the compatibility fallback.
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "package_builder.h"
#include "spreadsheet/model/compatibility.h"
#include "spreadsheet/read/normalize.h"
#include "spreadsheet/read/read.h"
#include "support/app_errors.h"
#include "support/proc_files.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::error_of;
using test::SheetSpec;
using test::worksheet;
using test::xlsx;

SpreadsheetSheet only_sheet(const std::string& bytes) {
  const SpreadsheetWorkbook book = read_spreadsheet("/d/livro.xlsx", bytes);
  EXPECT_EQ(book.sheets.size(), 1u);
  return book.sheets.at(0);
}

std::string cells_sheet(const std::string& cells) {
  return worksheet("<sheetData><row r=\"1\">" + cells + "</row></sheetData>");
}

TEST(XlsxCells, KindsTextsAndValues) {
  struct Case {
    const char* what;
    std::string cell;  // a <c> in row 1
    std::string text;
    const char* type;
    Json value;
    Json formula;
  };
  const Case cases[] = {
      {"number", R"(<c r="A1"><v>0.1</v></c>)", "0.1", "number", 0.1, nullptr},
      {"integral number", R"(<c r="A1"><v>3.0</v></c>)", "3", "number", 3.0, nullptr},
      {"1e21 in full", R"(<c r="A1"><v>1E21</v></c>)", "1000000000000000000000", "number", 1e21, nullptr},
      {"boolean", R"(<c r="A1" t="b"><v>1</v></c>)", "TRUE", "boolean", true, nullptr},
      {"false", R"(<c r="A1" t="b"><v>0</v></c>)", "FALSE", "boolean", false, nullptr},
      {"error", R"(<c r="A1" t="e"><v>#DIV/0!</v></c>)", "#DIV/0!", "error", "#DIV/0!", nullptr},
      {"shared string", R"(<c r="A1" t="s"><v>1</v></c>)", "segundo", "string", "segundo", nullptr},
      {"rich shared string", R"(<c r="A1" t="s"><v>2</v></c>)", "ab", "string", "ab", nullptr},
      {"inline rich string", R"(<c r="A1" t="inlineStr"><is><r><t>x</t></r><r><t xml:space="preserve"> y</t></r></is></c>)",
       "x y", "string", "x y", nullptr},
      {"formula with cached value", R"(<c r="A1"><f>SUM(B1:B3)</f><v>6</v></c>)", "6", "number", 6.0,
       "=SUM(B1:B3)"},
      {"formula string", R"(<c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>)", "ab", "string", "ab",
       "=\"a\"&\"b\""},
      {"style only", R"(<c r="A1" s="0"/>)", "", "empty", nullptr, nullptr},
      {"date text", R"(<c r="A1" t="d"><v>2024-01-02T00:00:00</v></c>)", "2024-01-02T00:00:00", "string",
       "2024-01-02T00:00:00", nullptr},
  };
  const std::string strings =
      test::shared_strings({"<t>primeiro</t>", "<t>segundo</t>", "<r><t>a</t></r><rPh><t>fon</t></rPh><r><t>b</t></r>"});
  for (const Case& c : cases) {
    const SpreadsheetSheet sheet = only_sheet(xlsx({{"S", cells_sheet(c.cell)}}, strings));
    ASSERT_EQ(sheet.rows.size(), 1u) << c.what;
    EXPECT_EQ(sheet.rows[0][0], c.text) << c.what;
    const SpreadsheetCell& cell = sheet.cells.at("0:0");
    EXPECT_EQ(cell.value_type, c.type) << c.what;
    EXPECT_EQ(cell.value, c.value) << c.what;
    EXPECT_EQ(cell.computed_value, c.value) << c.what;
    EXPECT_EQ(cell.formula ? Json(*cell.formula) : Json(nullptr), c.formula) << c.what;
    EXPECT_FALSE(cell.style.has_value()) << c.what;  // no styles part
  }
}

TEST(XlsxCells, SharedFormulasGiveEachCellItsOwnText) {
  const std::string sheet_xml = worksheet(
      "<sheetData>"
      R"(<row r="1"><c r="B1"><f t="shared" ref="B1:C3" si="0">A1*2+$A$1+SUM($A1:A$2)+Plan2!A1+"A1"</f><v>1</v></c>)"
      R"(<c r="C1"><f t="shared" si="0"/><v>1</v></c></row>)"
      R"(<row r="3"><c r="C3"><f t="shared" si="0"/><v>1</v></c></row>)"
      R"(<row r="4"><c r="A4"><f t="shared" ref="A4:A5" si="1">SUM(1:2)+SUM(B:B)</f></c></row>)"
      R"(<row r="5"><c r="A5"><f t="shared" si="1"/></c></row>)"
      "</sheetData>");
  const SpreadsheetSheet sheet = only_sheet(xlsx({{"S", sheet_xml}}));
  EXPECT_EQ(sheet.cells.at("0:1").formula, "=A1*2+$A$1+SUM($A1:A$2)+Plan2!A1+\"A1\"");
  EXPECT_EQ(sheet.cells.at("0:2").formula, "=B1*2+$A$1+SUM($A1:B$2)+Plan2!B1+\"A1\"");
  EXPECT_EQ(sheet.cells.at("2:2").formula, "=B3*2+$A$1+SUM($A3:B$2)+Plan2!B3+\"A1\"");
  EXPECT_EQ(sheet.cells.at("4:0").formula, "=SUM(2:3)+SUM(B:B)");
  EXPECT_EQ(sheet.cells.at("4:0").value_type, "empty");
}

TEST(XlsxSheets, SizesPanesFiltersAndRecords) {
  const std::string first = worksheet(
      R"(<sheetData><row r="1" ht="15" customHeight="1"><c r="A1"><v>1</v></c></row>)"
      R"(<row r="2" ht="14.4" hidden="1"/><row r="3000" hidden="1"/><row r="4"><c r="D4"><v>1</v></c></row></sheetData>)"
      R"(<autoFilter ref="A1:D4"/><mergeCells><mergeCell ref="A1:B2"/><mergeCell ref="C:D"/></mergeCells>)",
      R"(<sheetViews><sheetView><pane xSplit="2" ySplit="1" topLeftCell="C2" state="frozen"/></sheetView></sheetViews>)"
      R"(<sheetFormatPr defaultRowHeight="15"/><cols><col min="1" max="1" width="0.5"/><col min="2" max="3" width="10" hidden="1"/></cols>)");
  const std::string second = worksheet(
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><tableParts count="1"><tablePart r:id="rT"/></tableParts>)",
      R"(<sheetViews><sheetView><pane xSplit="1200" ySplit="900" state="split"/></sheetView></sheetViews><sheetFormatPr defaultColWidth="0.5"/>)");
  const std::vector<test::Part> table_parts{
      {"xl/worksheets/_rels/sheet2.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/table" Target="../tables/table1.xml"/></Relationships>)"},
      {"xl/tables/table1.xml", std::string("<table xmlns=\"") + test::kMainNs + "\" id=\"1\" ref=\"A1:D20\"/>"}};
  const SpreadsheetWorkbook book =
      read_spreadsheet("/d/l.xlsx", xlsx({{"Um", first}, {"Dois", second, "hidden", table_parts}, {"Tres", worksheet("<sheetData/>"), "veryHidden"}}));
  ASSERT_EQ(book.sheets.size(), 3u);
  const SpreadsheetSheet& a = book.sheets[0];
  EXPECT_EQ(a.id, "sheet-1");
  EXPECT_EQ(a.row_count, 4u);
  EXPECT_EQ(a.column_count, 4u);
  EXPECT_DOUBLE_EQ(a.default_row_height, 20.0);
  EXPECT_DOUBLE_EQ(a.default_column_width, 64.0);
  EXPECT_DOUBLE_EQ(a.row_heights.at("0"), 20.0);
  EXPECT_DOUBLE_EQ(a.row_heights.at("1"), 19.2);
  EXPECT_EQ(a.row_heights.size(), 2u);
  EXPECT_DOUBLE_EQ(a.column_widths.at("0"), 6.0);
  EXPECT_DOUBLE_EQ(a.column_widths.at("1"), 75.0);
  EXPECT_EQ(a.hidden_rows, (std::vector<std::uint64_t>{1, 2999}));
  EXPECT_EQ(a.hidden_columns, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(a.merges.size(), 1u);
  EXPECT_EQ(a.merges[0], (SpreadsheetRange{0, 0, 1, 1}));
  EXPECT_EQ(a.freeze.rows, 1u);
  EXPECT_EQ(a.freeze.columns, 2u);
  EXPECT_EQ(a.filter_range, (SpreadsheetRange{0, 0, 3, 3}));
  EXPECT_FALSE(a.hidden);

  const SpreadsheetSheet& b = book.sheets[1];
  EXPECT_TRUE(b.hidden);
  EXPECT_EQ(b.freeze.rows, 0u);
  EXPECT_EQ(b.freeze.columns, 0u);
  EXPECT_EQ(b.filter_range, (SpreadsheetRange{0, 0, 19, 3}));
  EXPECT_DOUBLE_EQ(b.default_column_width, 6.0);
  EXPECT_TRUE(book.sheets[2].hidden);
  EXPECT_EQ(book.sheets[2].row_count, 0u);
  EXPECT_TRUE(book.sheets[2].rows.empty());
}

// Sheets whose extent is set by a cell at (rows, columns), one-based.
std::string extent_sheet(std::uint32_t rows, std::uint32_t columns) {
  std::string last;
  std::uint32_t n = columns;
  while (n > 0) {
    last.insert(last.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"" + std::to_string(rows) +
                   "\"><c r=\"" + last + std::to_string(rows) + "\"><v>2</v></c></row></sheetData>");
}

TEST(XlsxSheets, GridLimitsSpendTheCellBudget) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
    std::vector<std::size_t> shown_rows;
    std::vector<bool> sheet_truncated;
    bool truncated;
  };
  const Case cases[] = {
      {"1000x100 spends all; the next is not read", {{1000, 100}, {5, 5}}, {1000}, {false}, true},
      {"150 columns", {{10, 150}}, {10}, {true}, true},
      {"2000 rows cap", {{2001, 2}}, {2000}, {true}, true},
      {"50 cells left for a 100-wide sheet", {{999, 100}, {1, 50}, {3, 100}, {2, 2}}, {999, 1, 0, 2},
       {false, false, true, false}, true},
      {"budget ends exactly with the last sheet", {{500, 100}, {500, 100}}, {500, 500}, {false, false}, false},
      {"A1 to XFD1048576", {{1048576, 16384}}, {1000}, {true}, true},
  };
  for (const Case& c : cases) {
    std::vector<SheetSpec> sheets;
    for (std::size_t i = 0; i < c.extents.size(); ++i) {
      sheets.push_back({"S" + std::to_string(i), extent_sheet(c.extents[i].first, c.extents[i].second)});
    }
    const SpreadsheetWorkbook book = read_spreadsheet("/d/l.xlsx", xlsx(sheets));
    ASSERT_EQ(book.sheets.size(), c.shown_rows.size()) << c.what;
    for (std::size_t i = 0; i < book.sheets.size(); ++i) {
      EXPECT_EQ(book.sheets[i].rows.size(), c.shown_rows[i]) << c.what << " sheet " << i;
      EXPECT_EQ(book.sheets[i].truncated, c.sheet_truncated[i]) << c.what << " sheet " << i;
      EXPECT_EQ(book.sheets[i].row_count, c.extents[i].first) << c.what;
      EXPECT_EQ(book.sheets[i].column_count, c.extents[i].second) << c.what;
    }
    EXPECT_EQ(book.truncated, c.truncated) << c.what;
  }
}

TEST(XlsxSheets, TwentySheetsAtMost) {
  for (const std::size_t count : {20u, 21u}) {
    std::vector<SheetSpec> sheets;
    for (std::size_t i = 0; i < count; ++i) sheets.push_back({"S" + std::to_string(i), extent_sheet(2, 2)});
    const SpreadsheetWorkbook book = read_spreadsheet("/d/l.xlsx", xlsx(sheets));
    EXPECT_EQ(book.sheets.size(), 20u);
    EXPECT_EQ(book.truncated, count == 21) << count;
    EXPECT_EQ(book.sheets[19].order, 19u);
  }
}

TEST(XlsxSheets, FarCellsKeepNothingBetweenThem) {
  spreadsheet::OoxmlBook book = spreadsheet::read_ooxml_book(xlsx({{"S", extent_sheet(1048576, 16384)}}));
  ASSERT_EQ(book.sheets.size(), 1u);
  EXPECT_EQ(book.sheets[0].cells.size(), 1u);
  EXPECT_EQ(book.sheets[0].max_row, 1048576u);
  EXPECT_EQ(book.sheets[0].max_column, 16384u);
}

TEST(XlsxPackage, InflatedBytesAreCappedWhateverTheArchiveDeclares) {
  // 64 MiB of blanks inflate from a few hundred KiB.
  const std::string padding(64u << 20, ' ');
  const std::string bomb = xlsx({{"S", worksheet("<sheetData>" + padding + "</sheetData>")}});
  ASSERT_LT(bomb.size(), 1u << 20);
  spreadsheet::OoxmlOptions options;
  options.limits.streamed_part_bytes = 8u << 20;
  const auto part = read_xlsx_with_library(bomb, options);
  ASSERT_TRUE(std::holds_alternative<std::string>(part));
  EXPECT_NE(std::get<std::string>(part).find("ultrapassa o limite de 8388608 bytes"), std::string::npos)
      << std::get<std::string>(part);

  options = {};
  options.limits.package_bytes = 4u << 20;
  const auto package = read_xlsx_with_library(bomb, options);
  ASSERT_TRUE(std::holds_alternative<std::string>(package));
  EXPECT_NE(std::get<std::string>(package).find("limite"), std::string::npos) << std::get<std::string>(package);

  const AppError refused = error_of([&] { normalize_xlsx_package(bomb, options); });
  EXPECT_EQ(refused.kind, AppErrorKind::Validation);
  EXPECT_EQ(refused.message.rfind("Não foi possível ler", 0), 0u) << refused.message;
}

// Sets the uncompressed size that entry `name` declares, in its central
// directory record and its local header, as a hostile archive would.
std::string declaring(std::string archive, const std::string& name, std::uint32_t size) {
  auto put = [&](std::size_t at) {
    for (int k = 0; k < 4; ++k) archive[at + k] = static_cast<char>(size >> (8 * k) & 0xff);
  };
  auto le = [&](std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int k = width; k-- > 0;) value = value << 8 | static_cast<unsigned char>(archive[at + k]);
    return value;
  };
  for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
    if (archive.compare(at + 46, le(at + 28, 2), name) != 0 || le(at + 28, 2) != name.size()) continue;
    put(at + 24);
    put(le(at + 42, 4) + 22);
  }
  return archive;
}

TEST(XlsxPackage, ARefusedPartIsNeitherInflatedNorHeld) {
  // 48 MiB of blanks in one part, against caps of 4 MiB: the package is a
  // few hundred KiB. Before, the reading inflated up to the cap and the
  // repair then held the whole part before refusing it.
  spreadsheet::OoxmlOptions options;
  options.limits.part_bytes = 4u << 20;
  options.limits.streamed_part_bytes = 4u << 20;
  const std::string padding(48u << 20, ' ');
  const std::string styles = std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + test::kMainNs +
                             "\"><cellXfs count=\"1\"><xf numFmtId=\"0\"/></cellXfs></styleSheet>";
  const std::vector<test::Part> parts = test::workbook_parts(
      {{"S", cells_sheet(R"(<c r="A1" t="s"><v>0</v></c>)")}}, test::shared_strings({"<t>a</t>"}), styles);
  auto padded = [&](const std::string& name) {
    std::vector<test::Part> copy = parts;
    for (test::Part& part : copy) {
      if (part.name == name) part.content.insert(part.content.rfind("</"), padding);
    }
    return test::zip_parts(copy);
  };
  const std::string too_large = " descompactada ultrapassa o limite de 4194304 bytes";
  const std::string sheet = "xl/worksheets/sheet1.xml";
  const std::string strings = "xl/sharedStrings.xml";
  const std::string undetected = "Não foi possível ler a planilha: Cannot detect file format";
  struct Case {
    std::string what;
    std::string bytes;
    std::string xlsx_message;
    std::string compatibility_message;  // empty: it reads the workbook
  };
  auto refused = [&](const std::string& name, const std::string& compatibility) {
    return Case{name, padded(name), "Não foi possível ler a planilha: a parte " + name + too_large + ".", compatibility};
  };
  const std::string unread_sheet = "não foi possível ler a parte " + sheet + ": zip entry 2: inflates past its declared size";
  const Case cases[] = {
      refused(sheet, "Não foi possível ler as fórmulas da aba “S”: a parte " + sheet + too_large),
      refused(strings, "Não foi possível ler a aba “S”: a parte " + strings + too_large),
      // The compatibility reader's view has no styles.
      refused("xl/styles.xml", ""),
      refused("xl/workbook.xml", undetected),
      refused("xl/_rels/workbook.xml.rels", undetected),
      refused("_rels/.rels", undetected),
      {"a worksheet that declares 1000 bytes", declaring(padded(sheet), sheet, 1000),
       "Não foi possível ler a planilha: " + unread_sheet + ".", "Não foi possível ler as fórmulas da aba “S”: " + unread_sheet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.bytes.size(), 1u << 20);
    std::string xlsx_message;
    std::string compatibility_message;
    // Both readings, as read_spreadsheet makes them when the first fails.
    const std::uint64_t grown = test::peak_rss_growth_kib([&] {
      xlsx_message = error_of([&] { normalize_xlsx_package(c.bytes, options); }).message;
      try {
        EXPECT_EQ(read_compatibility_workbook(c.bytes, options.limits).sheets.size(), 1u);
      } catch (const AppError& failure) {
        compatibility_message = failure.message;
      }
    });
    EXPECT_EQ(xlsx_message, c.xlsx_message);
    EXPECT_EQ(compatibility_message, c.compatibility_message);
    EXPECT_LT(grown, 16u << 10);
  }
}

TEST(XlsxPackage, DocumentTypeDeclarationsAreRefused) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><worksheet xmlns=\"" + std::string(test::kMainNs) +
      "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&c;</t></is></c></row></sheetData></worksheet>";
  const auto outcome = read_xlsx_with_library(xlsx({{"S", laughs}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("tipo de documento"), std::string::npos);
}

TEST(XlsxPackage, FailuresReachTheUserInTheirOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::string no_sheets = test::zip_parts(test::workbook_parts({}));
  // The end-of-central-directory record of an archive without entries.
  const std::string empty_zip("PK\x05\x06" + std::string(18, '\0'));
  const Case cases[] = {
      {"an archive without entries", empty_zip, "Não foi possível ler a planilha: Cannot detect file format"},
      {"no ZIP at all: the compatibility reader's error", "isto não é uma planilha",
       "Não foi possível ler a planilha: Cannot detect file format"},
      {"no sheet, compatibility finds none either: the XLSX error", no_sheets,
       "Não foi possível ler a planilha: o leitor não encontrou nenhuma aba no arquivo."},
  };
  for (const Case& c : cases) {
    const AppError error = error_of([&] { read_spreadsheet("/d/l.xlsx", c.bytes); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
    EXPECT_FALSE(error.suggestion.has_value()) << c.what;
  }
  const AppError empty = error_of([&] { normalize_xlsx_package(empty_zip); });
  EXPECT_EQ(empty.kind, AppErrorKind::Validation) << empty.message;
  EXPECT_EQ(empty.message.rfind("Não foi possível ler a planilha: ", 0), 0u) << empty.message;
  const AppError not_zip = error_of([] { normalize_xlsx_package("isto não é uma planilha"); });
  EXPECT_EQ(not_zip.message.rfind("O pacote XLSX está inválido: ", 0), 0u) << not_zip.message;
}

TEST(XlsxPackage, CompatibilityFallbackShowsValuesReadOnly) {
  // Damaged styles stop the full reading; the values still read.
  const std::string bytes = xlsx({{"S", cells_sheet(R"(<c r="A1"><v>7</v></c>)")}}, "", "<styleSheet><broken");
  const SpreadsheetWorkbook book = read_spreadsheet("/d/l.xlsx", bytes);
  EXPECT_FALSE(book.editable);
  EXPECT_EQ(book.read_only_reason,
            "Esta planilha foi aberta em modo de compatibilidade. Valores e fórmulas estão disponíveis, mas a edição "
            "foi bloqueada para preservar estilos e estrutura do arquivo original.");
  EXPECT_EQ(book.warnings,
            (std::vector<std::string>{"Alguns estilos ou recursos estruturais não puderam ser interpretados com segurança."}));
  EXPECT_FALSE(book.capabilities.values);
  EXPECT_TRUE(book.capabilities.formulas);
  EXPECT_TRUE(book.capabilities.conditional_formatting);
  EXPECT_EQ(book.sheets.at(0).rows, (std::vector<std::vector<std::string>>{{"7"}}));
  EXPECT_EQ(book.source_format, "xlsx");
}

TEST(XlsxPackage, OneLongStyleTextNamedByManyFormatsIsRefused) {
  // A number format and a font name of a MiB each, named by 40 cell formats:
  // 80 MiB of copies from a part of 2 MiB. The full reading refuses it and
  // the values are shown read-only.
  const std::string mib(1 << 20, 'x');
  std::string formats;
  for (int i = 0; i < 40; ++i) formats += "<xf numFmtId=\"164\" fontId=\"0\"/>";
  const std::string styles = std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + test::kMainNs +
                             "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"" + mib +
                             "\"/></numFmts><fonts count=\"1\"><font><name val=\"" + mib +
                             "\"/></font></fonts><cellXfs count=\"40\">" + formats + "</cellXfs></styleSheet>";
  const std::string bytes = xlsx({{"S", cells_sheet(R"(<c r="A1" s="1"><v>7</v></c>)")}}, "", styles);
  const auto first = read_xlsx_with_library(bytes);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "os formatos de célula repetem mais de 67108864 bytes de texto");
  const SpreadsheetWorkbook book = read_spreadsheet("/d/l.xlsx", bytes);
  EXPECT_FALSE(book.editable);
  EXPECT_EQ(book.sheets.at(0).rows, (std::vector<std::vector<std::string>>{{"7"}}));
  // Twenty formats (40 MiB of copies) are read as before.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "<xf numFmtId=\"164\" fontId=\"0\"/>";
  const std::string within = std::string(styles).replace(styles.find(formats), formats.size(), twenty);
  const SpreadsheetWorkbook read = read_spreadsheet(
      "/d/l.xlsx", xlsx({{"S", cells_sheet(R"(<c r="A1" s="1"><v>7</v></c>)")}}, "", within));
  EXPECT_TRUE(read.editable);
  EXPECT_EQ(read.sheets.at(0).cells.at("0:0").style->number_format, mib);
}

TEST(XlsxPackage, PrefixedPackageIsReadFromARepairedCopy) {
  const std::string prefixed =
      std::string("<?xml version=\"1.0\"?><x:worksheet xmlns:r=\"urn:other\" xmlns:x=\"") + test::kMainNs +
      "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>42</x:v></x:c></x:row></x:sheetData></x:worksheet>";
  const std::string bytes = xlsx({{"S", prefixed}});
  const std::string before = text::sha256_hex(bytes);
  const auto first = read_xlsx_with_library(bytes);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  const SpreadsheetWorkbook book = read_spreadsheet("/d/l.xlsx", bytes);
  EXPECT_TRUE(book.editable);
  EXPECT_EQ(book.sheets.at(0).rows, (std::vector<std::vector<std::string>>{{"42"}}));
  EXPECT_EQ(book.content_hash, before);
  EXPECT_EQ(text::sha256_hex(bytes), before);
}

TEST(XlsxPackage, PrefixRuleRemovesOnlyElementPrefixesOfTheMainNamespace) {
  const std::string ns = test::kMainNs;
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"prefixed elements", "<x:a xmlns:x=\"" + ns + "\" x:k=\"1\"><x:b/></x:a>",
       "<a xmlns:x=\"" + ns + "\" x:k=\"1\"><b/></a>"},
      {"another namespace first", "<y:a xmlns:y='urn:y' xmlns:x = '" + ns + "'><x:b></x:b></y:a>",
       "<y:a xmlns:y='urn:y' xmlns:x = '" + ns + "'><b></b></y:a>"},
      {"declared but unused, a second prefix later", "<a xmlns:x=\"" + ns + "\" xmlns:z=\"" + ns + "\"><z:b/></a>",
       std::nullopt},
      {"default namespace only", "<a xmlns=\"" + ns + "\"><b/></a>", std::nullopt},
      {"unquoted value skipped", "<a xmlns:q=x xmlns:x=\"" + ns + "\"><x:b/></a>",
       "<a xmlns:q=x xmlns:x=\"" + ns + "\"><b/></a>"},
      {"no closing quote", "<a xmlns:x=\"" + ns, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_spreadsheetml_prefix(c.text), c.out) << c.what;
}

TEST(XlsxPackage, ChartRuleAddsSourceLinkedWhereMissing) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"self-closing", R"(<c:numFmt formatCode="0%"/>)", R"(<c:numFmt formatCode="0%" sourceLinked="0"/>)"},
      {"not self-closing", R"(<c:numFmt formatCode="0"></c:numFmt>)",
       R"(<c:numFmt formatCode="0" sourceLinked="0"></c:numFmt>)"},
      {"already linked", R"(<c:numFmt formatCode="0" sourceLinked="1"/>)", std::nullopt},
      {"no tag", R"(<c:chart/>)", std::nullopt},
      {"unterminated", R"(<c:numFmt formatCode="0")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(add_chart_source_linked(c.text), c.out) << c.what;
}

TEST(XlsxPackage, ChartRuleAppliesOnlyUnderTheChartsFolder) {
  // The worksheet fails the first reading (unknown root), so the copy is
  // made; only a chart part under xl/drawings/charts/ changes, which makes
  // the second reading happen and fail with both texts.
  const std::string chart = R"(<c:chartSpace xmlns:c="urn:c"><c:numFmt formatCode="0"/></c:chartSpace>)";
  std::vector<test::Part> parts = test::workbook_parts({{"S", "<folha/>"}});
  struct Case {
    const char* what;
    std::string name;
    bool second_reading;
  };
  const Case cases[] = {
      {"chart folder", "xl/drawings/charts/chart1.xml", true},
      {"elsewhere", "xl/charts/chart1.xml", false},
      {"capital XML", "xl/drawings/charts/chart1.XML", false},
  };
  for (const Case& c : cases) {
    std::vector<test::Part> with_chart = parts;
    with_chart.push_back({c.name, chart});
    const AppError error = error_of([&] { normalize_xlsx_package(test::zip_parts(with_chart)); });
    EXPECT_EQ(error.message.find("A tentativa de compatibilidade também falhou") != std::string::npos,
              c.second_reading)
        << c.what << ": " << error.message;
    EXPECT_EQ(error.message.rfind("Não foi possível ler a planilha: a planilha não começa pelo elemento worksheet", 0),
              0u)
        << error.message;
  }
}

TEST(CompatibilityReading, PositionsAreRelativeToTheUsedRange) {
  const std::string sheet_xml = worksheet(
      "<sheetData>"
      R"(<row r="3"><c r="C3" t="s"><v>0</v></c><c r="D3" t="b"><v>1</v></c></row>)"
      R"(<row r="4"><c r="C4" t="e"><v>#N/A</v></c><c r="D4"><f>SUM(A1:A3)</f><v>6</v></c></row>)"
      R"(<row r="5"><c r="C5" t="d"><v>2024-05-01T12:00:00</v></c><c r="D5"><f>1/0</f></c></row>)"
      R"(<row r="6"><c r="E6"><v>45292.5</v></c><c r="F6"><v>1E21</v></c></row>)"
      "</sheetData>");
  const SpreadsheetWorkbook book = read_compatibility_workbook(xlsx({{"S", sheet_xml}}, test::shared_strings({"<t>c3</t>"})));
  ASSERT_EQ(book.sheets.size(), 1u);
  const SpreadsheetSheet& sheet = book.sheets[0];
  EXPECT_EQ(sheet.row_count, 4u);
  EXPECT_EQ(sheet.column_count, 4u);
  EXPECT_EQ(sheet.rows[0], (std::vector<std::string>{"c3", "true", "", ""}));
  EXPECT_EQ(sheet.rows[3], (std::vector<std::string>{"", "", "45292.5", "1000000000000000000000"}));
  EXPECT_EQ(sheet.cells.at("0:0").value, "c3");
  EXPECT_EQ(sheet.cells.at("0:1").value, true);
  EXPECT_EQ(sheet.cells.at("1:0").value_type, "error");
  EXPECT_EQ(sheet.cells.at("1:0").value, "#N/A");
  EXPECT_EQ(sheet.cells.at("1:1").formula, "=SUM(A1:A3)");
  EXPECT_EQ(sheet.cells.at("1:1").value, 6.0);
  EXPECT_EQ(sheet.cells.at("2:0").value_type, "date");
  EXPECT_EQ(sheet.cells.at("2:1").value_type, "empty");
  EXPECT_EQ(sheet.cells.at("2:1").formula, "=1/0");
  EXPECT_EQ(sheet.cells.count("0:2"), 0u);
  EXPECT_FALSE(sheet.cells.at("0:0").style.has_value());
  EXPECT_DOUBLE_EQ(sheet.default_column_width, 73);
  EXPECT_EQ(sheet.id, "sheet-1");
}

TEST(CompatibilityReading, SharedFormulasStartingAboveTheUsedRangeStillApply) {
  // The formula's first cell holds no value, so the used range starts below
  // it and the second pass reads from there.
  const std::string sheet_xml = worksheet(
      "<sheetData>"
      R"(<row r="1"><c r="B1"><f t="shared" ref="B1:B3" si="4">A1+1</f></c></row>)"
      R"(<row r="2"><c r="B2"><f t="shared" si="4"/><v>2</v></c></row>)"
      R"(<row r="3"><c r="B3"><f t="shared" si="4"/><v>3</v></c></row>)"
      "</sheetData>");
  const SpreadsheetSheet sheet = read_compatibility_workbook(xlsx({{"S", sheet_xml}})).sheets.at(0);
  EXPECT_EQ(sheet.row_count, 2u);
  EXPECT_EQ(sheet.cells.at("0:0").formula, "=A2+1");
  EXPECT_EQ(sheet.cells.at("1:0").formula, "=A3+1");
}

TEST(CompatibilityReading, XlsmIsAlwaysReadOnly) {
  const SpreadsheetWorkbook book = read_spreadsheet("/d/m.XLSM", xlsx({{"S", cells_sheet(R"(<c r="A1"><v>1</v></c>)")}}));
  EXPECT_FALSE(book.editable);
  EXPECT_EQ(book.source_format, "xlsm");
  EXPECT_EQ(book.read_only_reason->rfind("XLSM permanece somente leitura", 0), 0u);
  EXPECT_FALSE(book.capabilities.values);
  EXPECT_FALSE(book.capabilities.formulas);
  EXPECT_TRUE(book.capabilities.save_as_xlsx);
  for (const char* path : {"/d/a.xls", "/d/a.ods", "/d/a.xlsb"}) {
    const AppError error = error_of([&] { read_spreadsheet(path, "not a workbook"); });
    EXPECT_EQ(error.message, "Não foi possível ler a planilha: Cannot detect file format") << path;
  }
}

}  // namespace
}  // namespace qv
