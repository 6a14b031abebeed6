// The legacy readers on workbooks built record by record: format
// detection, ODS values, repeats and text, BIFF8 records (shared strings
// split across CONTINUE, RK forms, formulas shared between cells, dates by
// format) and the formula decompiler's text.
#include <gtest/gtest.h>

#include <functional>

#include "errors/app_error.h"
#include "legacy_builders.h"
#include "spreadsheet/model/compatibility.h"
#include "spreadsheet/model/workbook_source.h"
#include "spreadsheet/read/biff_reader.h"
#include "spreadsheet/read/formula_decompiler.h"
#include "spreadsheet/read/ods_reader.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet/read/xls_reader.h"
#include "spreadsheet/read/xlsb_reader.h"
#include "spreadsheet/read/xlsx_reader.h"
#include "support/app_errors.h"
#include "support/proc_files.h"

namespace qv {
namespace {
namespace legacy {

namespace biff = test::biff;
using spreadsheet::FormulaBook;
using spreadsheet::WorkbookReadError;

std::string table(const std::string& name, const std::string& rows) {
  return "<table:table table:name=\"" + name + "\">" + rows + "</table:table>";
}

std::string row(const std::string& cells, const std::string& attributes = "") {
  return "<table:table-row" + attributes + ">" + cells + "</table:table-row>";
}

SpreadsheetSheet ods_sheet(const std::string& rows) {
  const SpreadsheetWorkbook book = read_spreadsheet("/d/planilha.ods", test::ods(table("Folha", rows)));
  EXPECT_EQ(book.sheets.size(), 1u);
  return book.sheets.at(0);
}

TEST(LegacyDetection, FormatIsTakenFromTheContent) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // empty: reads
  };
  const std::string undetected = "Não foi possível ler a planilha: Cannot detect file format";
  const Case cases[] = {
      {"plain text", "isto não é uma planilha", undetected},
      {"a ZIP with another OpenDocument type",
       test::ods(table("A", row("<table:table-cell/>")), "application/vnd.oasis.opendocument.text"), undetected},
      {"a binary workbook part whose sheet has no part",
       test::zip_parts(
           {{"xl/workbook.bin", test::xlsb::record(156, test::xlsb::u32(0) + test::xlsb::u32(1) +
                                                            test::xlsb::wide("rId1") + test::xlsb::wide("S"))}}),
       "Não foi possível ler a planilha: a aba S não tem parte no pacote"},
      {"an XLSB package named .xls",
       test::xlsb::package({{"S", test::xlsb::row(0) + test::xlsb::rk(0, (1u << 2) | 2)}}), ""},
      {"a compound file signature over garbage", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "xx",
       "Não foi possível ler a planilha: "},
      {"an ODS named .xls",
       test::ods(table("A", row("<table:table-cell office:value-type=\"float\" office:value=\"1\"/>"))), ""},
  };
  for (const Case& c : cases) {
    if (c.message.empty()) {
      const SpreadsheetWorkbook book = read_spreadsheet("/d/x.xls", c.bytes);
      ASSERT_EQ(book.sheets.size(), 1u) << c.what;
      EXPECT_EQ(book.sheets[0].rows[0][0], "1") << c.what;
      continue;
    }
    const AppError error = test::error_of([&] { read_spreadsheet("/d/x.ods", c.bytes); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.what;
    EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << c.what << ": " << error.message;
    if (c.message == undetected || c.message.find(':') + 2 < c.message.size()) {
      EXPECT_EQ(error.message, c.message) << c.what;
    }
  }
}

TEST(LegacyDetection, ALaterEntryForAPositionReplacesAnEarlierOne) {
  // A1 written twice with values; B1 with a value, then again without one:
  // its record stays and its text is blanked.
  const std::string sheet = test::worksheet(
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>3</v></c><c r="A1"><v>2</v></c><c r="B1"/></row></sheetData>)");
  const SpreadsheetWorkbook book = read_spreadsheet("/d/p.xlsm", test::xlsx({{"S", sheet}}));
  const SpreadsheetSheet& read = book.sheets.at(0);
  EXPECT_EQ(read.rows.at(0), (std::vector<std::string>{"2", ""}));
  EXPECT_EQ(read.cells.at("0:0").value, 2.0);
  EXPECT_EQ(read.cells.at("0:1").value, 3.0);
}

TEST(LegacyDetection, ReadOnlyTextAndCapabilitiesOfTheLegacyFormats) {
  const std::string bytes =
      test::ods(table("A", row("<table:table-cell office:value-type=\"float\" office:value=\"2\"/>")));
  for (const char* path : {"/d/a.ods", "/d/a.XLS", "/d/a.xlsb"}) {
    const SpreadsheetWorkbook book = read_spreadsheet(path, bytes);
    EXPECT_FALSE(book.editable) << path;
    EXPECT_EQ(book.read_only_reason,
              "XLS, XLSB e ODS permanecem somente leitura para evitar conversão ou perda de formatação. Salve uma "
              "cópia como XLSX para editar.")
        << path;
    EXPECT_FALSE(book.capabilities.values) << path;
    EXPECT_FALSE(book.capabilities.formulas) << path;
    EXPECT_TRUE(book.capabilities.save_as_xlsx) << path;
    EXPECT_EQ(book.content_hash.size(), 64u) << path;
  }
}

TEST(OdsCells, ValueTypesBecomeTheirKinds) {
  struct Case {
    const char* cell;
    const char* value_type;
    Json value;
    const char* text;
    std::optional<std::string> formula;
  };
  const Case cases[] = {
      {R"(<table:table-cell office:value-type="float" office:value="0.1"><text:p>0,10</text:p></table:table-cell>)",
       "number", 0.1, "0.1", std::nullopt},
      {R"(<table:table-cell office:value-type="percentage" office:value="0.25"/>)", "number", 0.25, "0.25",
       std::nullopt},
      {R"(<table:table-cell office:value-type="currency" office:currency="BRL" office:value="-3"/>)", "number", -3.0,
       "-3", std::nullopt},
      {R"(<table:table-cell office:value-type="date" office:date-value="2024-01-02T10:30:00"/>)", "date",
       "2024-01-02T10:30:00", "2024-01-02T10:30:00", std::nullopt},
      {R"(<table:table-cell office:value-type="time" office:time-value="PT12H30M00S"/>)", "date", "PT12H30M00S",
       "PT12H30M00S", std::nullopt},
      {R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/>)", "boolean", true, "true",
       std::nullopt},
      {R"(<table:table-cell office:value-type="boolean" office:boolean-value="false"/>)", "boolean", false, "false",
       std::nullopt},
      {R"(<table:table-cell office:value-type="string"><text:p>a<text:s text:c="3"/>b<text:tab/>c</text:p><text:p>d<text:line-break/>e</text:p></table:table-cell>)",
       "string", "a   b\tc\nd\ne", "a   b\tc\nd\ne", std::nullopt},
      {R"(<table:table-cell office:value-type="string"><office:annotation><text:p>nota</text:p></office:annotation><text:p>visível</text:p></table:table-cell>)",
       "string", "visível", "visível", std::nullopt},
      {R"~(<table:table-cell table:formula="of:=SUM([.A1:.A3])" office:value-type="float" office:value="6"/>)~",
       "number", 6.0, "6", "=SUM([.A1:.A3])"},
      {R"(<table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>)",
       "error", "#DIV/0!", "#DIV/0!", "=1/0"},
  };
  for (const Case& c : cases) {
    const SpreadsheetSheet sheet = ods_sheet(row(c.cell));
    ASSERT_EQ(sheet.rows.size(), 1u) << c.cell;
    EXPECT_EQ(sheet.rows[0][0], c.text) << c.cell;
    const SpreadsheetCell& cell = sheet.cells.at("0:0");
    EXPECT_EQ(cell.value_type, c.value_type) << c.cell;
    EXPECT_EQ(cell.value, c.value) << c.cell;
    EXPECT_EQ(cell.computed_value, c.value) << c.cell;
    EXPECT_EQ(cell.formula, c.formula) << c.cell;
    EXPECT_FALSE(cell.style.has_value()) << c.cell;
  }
}

TEST(OdsCells, FormulaTextDropsOnlyTheNamespacePrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"of:=SUM([.A1:.A3])", "SUM([.A1:.A3])"},
      {"oooc:=[.A1]+1", "[.A1]+1"},
      {"=A1:B2", "A1:B2"},
      {"msoxl:=IF(A1=\"x:=\";1;2)", "IF(A1=\"x:=\";1;2)"},
      {"SUM(A1)", "SUM(A1)"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(spreadsheet::ods_formula_text(stored), shown) << stored;
}

TEST(OdsSheets, RepeatsCountButAreNeverExpandedBeyondTheShownRectangle) {
  const std::string value = R"(<table:table-cell office:value-type="float" office:value="7"/>)";
  const std::string empty_rows =
      row("<table:table-cell table:number-columns-repeated=\"1024\"/>", " table:number-rows-repeated=\"1048575\"");
  struct Case {
    const char* what;
    std::string rows;
    std::uint64_t row_count, column_count, shown_rows, shown_columns;
    bool truncated;
  };
  const Case cases[] = {
      {"a million empty rows after one cell", row(value) + empty_rows, 1, 1, 1, 1, false},
      {"a value repeated over columns",
       row("<table:table-cell/>" +
           std::string(
               R"(<table:table-cell office:value-type="float" office:value="7" table:number-columns-repeated="3"/>)")),
       1, 3, 1, 3, false},
      {"a row of a value repeated a million times", row(value, " table:number-rows-repeated=\"1000000\""), 1000000, 1,
       2000, 1, true},
      {"a value repeated across every column",
       row(R"(<table:table-cell office:value-type="float" office:value="7" table:number-columns-repeated="16384"/>)"),
       1, 16384, 1, 100, true},
      {"a declared repeat of four billion is cut at the sheet's edge",
       row(value, " table:number-rows-repeated=\"4294967296\"") + row(value), 2147483648ull, 1, 2000, 1, true},
  };
  for (const Case& c : cases) {
    const SpreadsheetSheet sheet = ods_sheet(c.rows);
    EXPECT_EQ(sheet.row_count, c.row_count) << c.what;
    EXPECT_EQ(sheet.column_count, c.column_count) << c.what;
    EXPECT_EQ(sheet.rows.size(), c.shown_rows) << c.what;
    if (!sheet.rows.empty()) EXPECT_EQ(sheet.rows[0].size(), c.shown_columns) << c.what;
    EXPECT_EQ(sheet.truncated, c.truncated) << c.what;
    EXPECT_LE(sheet.cells.size(), c.shown_rows * c.shown_columns) << c.what;
  }
}

TEST(OdsSheets, CellsBeyondTheShownRowsCountByTheirKindAlone) {
  // A value at A1, then 2999 empty rows, then the cell of each case at
  // A3001, beyond the 2000 rows shown: only a value moves the extent.
  const std::string first = row(R"(<table:table-cell office:value-type="float" office:value="1"/>)") +
                            row("", " table:number-rows-repeated=\"2999\"");
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"(<table:table-cell office:value-type="string"><text:p>longo<text:s text:c="1000"/></text:p></table:table-cell>)",
       3001},
      {R"~(<table:table-cell table:formula="of:=NA()" calcext:value-type="error"><text:p>#N/A</text:p></table:table-cell>)~",
       3001},
      {R"~(<table:table-cell table:formula="of:=NA()" calcext:value-type="error"><text:p>#N/A e</text:p></table:table-cell>)~",
       1},
      {R"(<table:table-cell calcext:value-type="error"><text:p>#N/A</text:p></table:table-cell>)", 1},
      {R"(<table:table-cell table:formula="of:=1"/>)", 1},
      {R"(<table:table-cell table:formula="of:=" calcext:value-type="error"><text:p>#N/A</text:p></table:table-cell>)",
       1},
      {R"(<table:table-cell office:value-type="void"/>)", 1},
  };
  for (const auto& [cell, rows] : cases) {
    const SpreadsheetSheet sheet = ods_sheet(first + row(cell));
    EXPECT_EQ(sheet.row_count, rows) << cell;
    EXPECT_EQ(sheet.rows.size(), std::min<std::uint64_t>(rows, 2000)) << cell;
  }
}

TEST(OdsSheets, UsedRangeStartsAtTheFirstValueAndKeepsFormulaCells) {
  // Values at C3 and D4; an empty cell with a formula at D3; a formula
  // outside the used range at A1.
  const std::string rows =
      row(R"(<table:table-cell table:formula="of:=1"/>)") + row("", " table:number-rows-repeated=\"1\"") +
      row(R"(<table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="string"><text:p>c3</text:p></table:table-cell><table:table-cell table:formula="of:=[.C3]"/>)") +
      row(R"(<table:table-cell table:number-columns-repeated="3"/><table:table-cell office:value-type="float" office:value="4"/>)");
  const SpreadsheetWorkbook book = read_spreadsheet(
      "/d/p.ods",
      test::ods(table("Um", rows) + table("Vazia", "") +
                table("Três", row(R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/>)"))));
  ASSERT_EQ(book.sheets.size(), 3u);
  const SpreadsheetSheet& first = book.sheets[0];
  EXPECT_EQ(first.row_count, 2u);
  EXPECT_EQ(first.column_count, 2u);
  EXPECT_EQ(first.cells.at("0:0").value, "c3");
  EXPECT_EQ(first.cells.at("0:1").value_type, "empty");
  EXPECT_EQ(first.cells.at("0:1").formula, "=[.C3]");
  EXPECT_EQ(first.cells.at("1:1").value, 4.0);
  EXPECT_EQ(first.cells.size(), 3u);
  EXPECT_EQ(book.sheets[1].name, "Vazia");
  EXPECT_EQ(book.sheets[1].row_count, 0u);
  EXPECT_TRUE(book.sheets[1].rows.empty());
  EXPECT_EQ(book.sheets[2].id, "sheet-3");
  EXPECT_EQ(book.sheets[2].cells.at("0:0").value, true);
}

TEST(OdsSheets, DamagedContentFailsWithTheReadersText) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* fragment;
  };
  const Case cases[] = {
      {"content.xml missing", test::zip_parts({{"mimetype", std::string(spreadsheet::kOdsMimeType), 0}}),
       "content.xml"},
      {"content.xml not well-formed",
       test::zip_parts({{"mimetype", std::string(spreadsheet::kOdsMimeType), 0}, {"content.xml", "<a><b></a>"}}),
       "content.xml"},
      {"a document type declaration",
       test::zip_parts({{"mimetype", std::string(spreadsheet::kOdsMimeType), 0},
                        {"content.xml", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"}}),
       ""},
  };
  for (const Case& c : cases) {
    const AppError error = test::error_of([&] { read_spreadsheet("/d/p.ods", c.bytes); });
    EXPECT_EQ(error.message.rfind("Não foi possível ler a planilha: ", 0), 0u) << c.what << ": " << error.message;
    EXPECT_NE(error.message.find(c.fragment), std::string::npos) << c.what << ": " << error.message;
  }
}

// ---- BIFF8 ----

SpreadsheetWorkbook read_biff(const std::string& stream) {
  const auto source = spreadsheet::open_biff8_stream(stream);
  // The same grid the compatibility reading builds, through its own entry.
  SpreadsheetWorkbook book;
  const auto names = source->sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SpreadsheetSheet sheet;
    sheet.name = names[i];
    spreadsheet::ViewBudget budget;
    const spreadsheet::SourceSheet read = source->read_sheet(i, budget);
    sheet.row_count = read.has_values ? read.last_row - read.first_row + 1 : 0;
    sheet.column_count = read.has_values ? read.last_column - read.first_column + 1 : 0;
    for (const auto& cell : read.cells) {
      SpreadsheetCell out;
      out.formula = cell.formula;
      switch (cell.kind) {
        case spreadsheet::SourceValueKind::Integer:
          out.value_type = "integer", out.value = cell.integer;
          break;
        case spreadsheet::SourceValueKind::Float:
          out.value_type = "float", out.value = cell.number;
          break;
        case spreadsheet::SourceValueKind::DateTime:
          out.value_type = "datetime", out.value = cell.number;
          break;
        case spreadsheet::SourceValueKind::Text:
          out.value_type = "text", out.value = cell.text;
          break;
        case spreadsheet::SourceValueKind::Boolean:
          out.value_type = "boolean", out.value = cell.boolean;
          break;
        case spreadsheet::SourceValueKind::Error:
          out.value_type = "error", out.value = cell.text;
          break;
        default:
          out.value_type = "other";
          break;
      }
      sheet.cells.insert_or_assign(spreadsheet_cell_key(cell.row, cell.column), std::move(out));
    }
    book.sheets.push_back(std::move(sheet));
  }
  return book;
}

std::string biff_error(const std::string& stream) {
  try {
    read_biff(stream);
  } catch (const WorkbookReadError& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(Biff8Records, CellRecordsGiveTheirKinds) {
  // XF 0 General, XF 1 a built-in date, XF 2 a custom date code, XF 3 a
  // custom code whose letters are all quoted or bracketed.
  const std::string globals = biff::format(164, "dd/mm/yyyy") + biff::format(165, "[Red]0.00\" dias\"") + biff::xf(0) +
                              biff::xf(14) + biff::xf(164) + biff::xf(165);
  const std::string cells =
      biff::rk(0, 0, (42u << 2) | 0x02) +        // integer 42
      biff::rk(0, 1, (1234u << 2) | 0x03) +      // 12.34
      biff::rk(0, 2, 0x3FF00000u) +              // 1.0 as a cut double
      biff::rk(0, 3, (45292u << 2) | 0x02, 1) +  // a date by built-in format
      biff::number(0, 4, 45292.5, 2) + biff::number(0, 5, 2.5, 3) +
      biff::record(0x0205, biff::cell(0, 6) + biff::u8(1) + biff::u8(0)) +     // TRUE
      biff::record(0x0205, biff::cell(0, 7) + biff::u8(0x2A) + biff::u8(1)) +  // #N/A
      biff::record(0x0204, biff::cell(0, 8) + biff::unicode_string("r\xF3tulo")) +
      biff::record(0x0201, biff::cell(5, 9)) +  // BLANK: no value
      biff::record(0x00BD, biff::u16(1) + biff::u16(2) + biff::u16(0) + biff::u32((7u << 2) | 0x02) + biff::u16(1) +
                               biff::u32((45000u << 2) | 0x02) + biff::u16(3));  // MULRK C2:D2
  const SpreadsheetWorkbook book = read_biff(biff::workbook({{"S", cells}}, globals));
  const SpreadsheetSheet& sheet = book.sheets.at(0);
  struct Expect {
    const char* key;
    const char* type;
    Json value;
  };
  const Expect expected[] = {
      {"0:0", "integer", 42},       {"0:1", "float", 12.34}, {"0:2", "float", 1.0},        {"0:3", "datetime", 45292.0},
      {"0:4", "datetime", 45292.5}, {"0:5", "float", 2.5},   {"0:6", "boolean", true},     {"0:7", "error", "#N/A"},
      {"0:8", "text", "rótulo"},    {"1:2", "integer", 7},   {"1:3", "datetime", 45000.0},
  };
  for (const Expect& e : expected) {
    ASSERT_TRUE(sheet.cells.contains(e.key)) << e.key;
    EXPECT_EQ(sheet.cells.at(e.key).value_type, e.type) << e.key;
    EXPECT_EQ(sheet.cells.at(e.key).value, e.value) << e.key;
  }
  EXPECT_FALSE(sheet.cells.contains("5:9"));
  EXPECT_EQ(sheet.row_count, 2u);
  EXPECT_EQ(sheet.column_count, 9u);
}

TEST(Biff8Records, SharedStringsSplitAcrossContinueRecords) {
  // Three strings; the second starts compressed in the SST record and goes
  // on as UTF-16 in the CONTINUE record, which starts with its own flags.
  const std::string sst = biff::u32(3) + biff::u32(3) + biff::unicode_string("um") + biff::u16(5) + biff::u8(0) + "do";
  const std::string more = biff::u8(1) + std::string("i\0s\0\xE9\0", 6) + biff::unicode_string("tr\xEAs");
  const std::string globals = biff::record(0x00FC, sst) + biff::record(0x003C, more);
  const std::string cells = biff::label_sst(0, 0, 0) + biff::label_sst(1, 0, 1) + biff::label_sst(2, 0, 2);
  const SpreadsheetSheet sheet = read_biff(biff::workbook({{"S", cells}}, globals)).sheets.at(0);
  EXPECT_EQ(sheet.cells.at("0:0").value, "um");
  EXPECT_EQ(sheet.cells.at("1:0").value, "dois\xC3\xA9");
  EXPECT_EQ(sheet.cells.at("2:0").value, "tr\xC3\xAAs");
}

TEST(Biff8Records, DeclaredCountsAndDamageAreRefusedOrBounded) {
  struct Case {
    const char* what;
    std::string stream;
    const char* error;  // nullptr: reads
  };
  const std::string one_cell = biff::label_sst(0, 0, 0);
  const Case cases[] = {
      {"an SST declaring four billion strings over one",
       biff::workbook({{"S", one_cell}},
                      biff::record(0x00FC, biff::u32(~0u) + biff::u32(~0u) + biff::unicode_string("a"))),
       nullptr},
      {"an encrypted workbook", biff::workbook({{"S", ""}}, biff::record(0x002F, std::string(6, '\0'))),
       "a pasta de trabalho está criptografada"},
      {"a shared string index beyond the table", biff::workbook({{"S", one_cell}}),
       "índice de texto compartilhado inválido"},
      {"a record longer than the stream", biff::bof(0x0005) + biff::u16(0x0085) + biff::u16(400) + "xx",
       "ultrapassa o fluxo"},
      {"a BIFF5 workbook", biff::record(0x0809, biff::u16(0x0500) + biff::u16(5) + std::string(4, '\0')), "BIFF8"},
      {"globals without EOF", biff::bof(0x0005), "EOF"},
      {"a sheet offset beyond the stream",
       biff::bof(0x0005) + biff::record(0x0085, biff::u32(1u << 30) + biff::u16(0) + biff::u8(1) + biff::u8(0) + "S") +
           biff::eof(),
       "fora do fluxo"},
      {"a formula whose shared formula never comes",
       biff::workbook({{"S", biff::formula(0, 0, 1, biff::u8(0x01) + biff::u16(0) + biff::u16(0))}}),
       "fórmula compartilhada ausente"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      EXPECT_EQ(biff_error(c.stream), "<no error>") << c.what;
      continue;
    }
    EXPECT_NE(biff_error(c.stream).find(c.error), std::string::npos) << c.what << ": " << biff_error(c.stream);
  }
}

TEST(Biff8Records, StringCharactersAcrossPiecesAndSurrogates) {
  // Each case: the pieces of one record (CONTINUE boundaries between them),
  // the count and width the string's header declares, and the UTF-8 read.
  const std::string pair = biff::u16(0xD83D) + biff::u16(0xDE00);  // U+1F600
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::size_t count;
    bool wide;
    std::string text;
  };
  const Case cases[] = {
      {"8-bit characters above ASCII", {"a\xE7\xE3o"}, 4, false, "a\xC3\xA7\xC3\xA3o"},
      {"16-bit characters of three UTF-8 bytes", {biff::u16('x') + biff::u16(0x20AC)}, 2, true, "x\xE2\x82\xAC"},
      {"a surrogate pair", {biff::u16('a') + pair}, 3, true, "a\xF0\x9F\x98\x80"},
      {"a lone surrogate", {biff::u16(0xDC00) + biff::u16('b')}, 2, true, "\xEF\xBF\xBD" "b"},
      {"a piece ending between the halves of a pair", {biff::u16(0xD83D), biff::u8(1) + biff::u16(0xDE00)}, 2, true,
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"8-bit, then 16-bit after the next piece's flags", {"ab", biff::u8(1) + biff::u16(0x20AC)}, 3, false,
       "ab\xE2\x82\xAC"},
      {"16-bit, then 8-bit after the next piece's flags", {biff::u16(0x20AC), biff::u8(0) + "\xE9"}, 2, true,
       "\xE2\x82\xAC\xC3\xA9"},
      {"a 16-bit character cut by a piece's end", {"c" + biff::u8(0xAC), biff::u8(0x20) + "d"}, 1, true,
       "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    spreadsheet::BiffReader in;
    for (const std::string& piece : c.pieces) in.add(piece);
    if (std::string(c.what).find("cut") != std::string::npos) in.u8();  // the "c" before the character
    EXPECT_EQ(in.chars(c.count, c.wide), c.text) << c.what;
  }
  spreadsheet::BiffReader short_string;
  short_string.add("ab");
  EXPECT_THROW(short_string.chars(3, false), WorkbookReadError);
}

TEST(Biff8Records, SharedFormulasGiveEachCellItsOwnReferences) {
  // B1:B3 share "A1*2" written once with relative offsets (row 0, column
  // -1); B1 carries a string result in the STRING record that follows.
  const std::string shared_tokens =
      biff::u8(0x2C) + biff::u16(0) + biff::u16(0xC000 | 0xFF) + biff::u8(0x1E) + biff::u16(2) + biff::u8(0x05);
  const std::string exp = biff::u8(0x01) + biff::u16(0) + biff::u16(1);
  const std::string string_result =
      biff::record(0x0006, biff::cell(0, 1) + biff::u8(0) + std::string(5, '\0') + biff::u16(0xFFFF) + biff::u16(0) +
                               biff::u32(0) + biff::u16(5) + exp);
  const std::string cells =
      biff::number(0, 0, 1) + string_result +
      biff::record(0x04BC, biff::u16(0) + biff::u16(2) + biff::u8(1) + biff::u8(1) + biff::u8(0) + biff::u8(3) +
                               biff::u16(static_cast<std::uint16_t>(shared_tokens.size())) + shared_tokens) +
      biff::record(0x0207, biff::unicode_string("texto")) + biff::formula(1, 1, 4, exp) + biff::formula(2, 1, 6, exp);
  const SpreadsheetSheet sheet = read_biff(biff::workbook({{"S", cells}})).sheets.at(0);
  EXPECT_EQ(sheet.cells.at("0:1").formula, "A1*2");
  EXPECT_EQ(sheet.cells.at("0:1").value, "texto");
  EXPECT_EQ(sheet.cells.at("1:1").formula, "A2*2");
  EXPECT_EQ(sheet.cells.at("2:1").formula, "A3*2");
  EXPECT_EQ(sheet.cells.at("2:1").value, 6.0);
}

// ---- formulas ----

std::string ref(std::uint16_t row, std::uint16_t column, bool row_relative = true, bool column_relative = true) {
  return biff::u16(row) +
         biff::u16(static_cast<std::uint16_t>(column | (column_relative ? 0x4000 : 0) | (row_relative ? 0x8000 : 0)));
}
std::string area(std::uint16_t r1, std::uint16_t r2, std::uint16_t c1, std::uint16_t c2) {
  return biff::u16(r1) + biff::u16(r2) + biff::u16(c1 | 0xC000) + biff::u16(c2 | 0xC000);
}
std::string integer(std::uint16_t v) { return biff::u8(0x1E) + biff::u16(v); }
std::string str(const std::string& latin1) {
  return biff::u8(0x17) + biff::u8(static_cast<std::uint8_t>(latin1.size())) + biff::u8(0) + latin1;
}
std::string func_var(std::uint8_t count, std::uint16_t index) {
  return biff::u8(0x42) + biff::u8(count) + biff::u16(index);
}

TEST(Biff8Records, ArrayFormulasAreWrittenOnceAtTheirAnchor) {
  // B1:B2 hold one array formula, A1:A2*2, anchored at B1.
  const std::string tokens = biff::u8(0x65) + area(0, 1, 0, 0) + integer(2) + biff::u8(0x05);
  const std::string exp = biff::u8(0x01) + biff::u16(0) + biff::u16(1);
  const std::string cells =
      biff::number(0, 0, 1) + biff::number(1, 0, 2) + biff::formula(0, 1, 2, exp) +
      biff::record(0x0221, biff::u16(0) + biff::u16(1) + biff::u8(1) + biff::u8(1) + biff::u16(0) + biff::u32(0) +
                               biff::u16(static_cast<std::uint16_t>(tokens.size())) + tokens) +
      biff::formula(1, 1, 4, exp);
  const SpreadsheetSheet sheet = read_biff(biff::workbook({{"S", cells}})).sheets.at(0);
  EXPECT_EQ(sheet.cells.at("0:1").formula, "A1:A2*2");
  EXPECT_EQ(sheet.cells.at("1:1").formula, "");
  EXPECT_EQ(sheet.cells.at("1:1").value, 4.0);
}

FormulaBook sample_book() {
  FormulaBook book;
  book.sheets = {"Dados", "Minha Aba", "2024", "A1", "O'Brien"};
  book.books.push_back({FormulaBook::BookKind::Internal, "", {}, {}});
  book.books.push_back({FormulaBook::BookKind::AddIn, "", {}, {"_xlfn.IFERROR", "MINHA_FUNCAO"}});
  book.spans = {{0, 0, 0}, {0, 1, 1}, {0, 0, 1}, {0, 2, 2}, {0, 3, 3}, {0, 4, 4}, {0, -1, -1}, {1, -2, -2}};
  book.names = {"Total", "Print_Area"};
  return book;
}

TEST(FormulaDecompiler, TokensReadAsTheUserWroteThem) {
  struct Case {
    const char* what;
    std::string tokens;
    std::string extra;
    const char* text;
  };
  const Case cases[] = {
      {"precedence needs no parentheses",
       biff::u8(0x44) + ref(0, 0) + integer(2) + integer(3) + biff::u8(0x05) + biff::u8(0x03), "", "A1+2*3"},
      {"stored parentheses are kept",
       integer(1) + integer(2) + biff::u8(0x03) + biff::u8(0x15) + integer(3) + biff::u8(0x05), "", "(1+2)*3"},
      {"missing parentheses are added by precedence",
       integer(1) + integer(2) + biff::u8(0x03) + integer(3) + biff::u8(0x05), "", "(1+2)*3"},
      {"the right operand of a left-associative operator",
       integer(1) + integer(2) + integer(3) + biff::u8(0x04) + biff::u8(0x04), "", "1-(2-3)"},
      {"unary minus, percent and power",
       integer(2) + biff::u8(0x13) + integer(2) + biff::u8(0x07) + integer(5) + biff::u8(0x14) + biff::u8(0x03), "",
       "-2^2+5%"},
      {"concatenation and comparison",
       str("a\"b") + biff::u8(0x24) + ref(0, 1) + biff::u8(0x08) + str("x") + biff::u8(0x0E), "",
       "\"a\"\"b\"&B1<>\"x\""},
      {"absolute and mixed references",
       biff::u8(0x24) + ref(4, 2, false, false) + biff::u8(0x24) + ref(4, 2, true, false) + biff::u8(0x03), "",
       "$C$5+$C5"},
      {"an area and whole columns",
       biff::u8(0x25) + area(0, 2, 0, 1) + biff::u8(0x25) + area(0, 65535, 3, 3) + func_var(2, 4), "",
       "SUM(A1:B3,D:D)"},
      {"fixed-arity function", biff::u8(0x1F) + biff::f64(2.5) + integer(0) + biff::u8(0x41) + biff::u16(27), "",
       "ROUND(2.5,0)"},
      {"optimised single-argument SUM",
       biff::u8(0x25) + area(0, 9, 0, 0) + biff::u8(0x19) + biff::u8(0x10) + biff::u16(0), "", "SUM(A1:A10)"},
      {"IF with its jump attributes",
       biff::u8(0x24) + ref(0, 0) + integer(0) + biff::u8(0x0D) + biff::u8(0x19) + biff::u8(0x02) + biff::u16(7) +
           str("s") + biff::u8(0x19) + biff::u8(0x08) + biff::u16(3) + str("n") + biff::u8(0x19) + biff::u8(0x08) +
           biff::u16(3) + func_var(3, 1),
       "", "IF(A1>0,\"s\",\"n\")"},
      {"CHOOSE with its jump table",
       integer(2) + biff::u8(0x19) + biff::u8(0x04) + biff::u16(2) + biff::u16(0) + biff::u16(0) + biff::u16(0) +
           str("a") + str("b") + func_var(3, 100),
       "", "CHOOSE(2,\"a\",\"b\")"},
      {"spaces before an operator",
       integer(1) + integer(2) + biff::u8(0x19) + biff::u8(0x40) + biff::u16(0x0100) + biff::u8(0x03), "", "1 +2"},
      {"3-D references, quoted when needed",
       biff::u8(0x3A) + biff::u16(0) + ref(0, 0) + biff::u8(0x3A) + biff::u16(1) + ref(1, 1) + biff::u8(0x03) +
           biff::u8(0x3B) + biff::u16(2) + area(0, 1, 0, 0) + func_var(1, 4) + biff::u8(0x03),
       "", "Dados!A1+'Minha Aba'!B2+SUM('Dados:Minha Aba'!A1:A2)"},
      {"sheet names that read as numbers, cells or hold quotes",
       biff::u8(0x3A) + biff::u16(3) + ref(0, 0) + biff::u8(0x3A) + biff::u16(4) + ref(0, 0) + biff::u8(0x03) +
           biff::u8(0x3A) + biff::u16(5) + ref(0, 0) + biff::u8(0x03),
       "", "'2024'!A1+'A1'!A1+'O''Brien'!A1"},
      {"a deleted sheet and deleted cells",
       biff::u8(0x3A) + biff::u16(6) + ref(0, 0) + biff::u8(0x2A) + std::string(4, '\0') + biff::u8(0x03) +
           biff::u8(0x3C) + biff::u16(0) + std::string(4, '\0') + biff::u8(0x03),
       "", "#REF!A1+#REF!+Dados!#REF!"},
      {"names and add-in functions",
       biff::u8(0x23) + biff::u32(1) + biff::u8(0x39) + biff::u16(7) + biff::u32(1) + biff::u8(0x24) + ref(0, 0) +
           integer(0) + func_var(3, 255) + biff::u8(0x03),
       "", "Total+IFERROR(A1,0)"},
      {"booleans, errors and a missing argument",
       biff::u8(0x1D) + biff::u8(1) + biff::u8(0x16) + biff::u8(0x1C) + biff::u8(0x2A) + func_var(3, 1), "",
       "IF(TRUE,,#N/A)"},
      {"an array constant", biff::u8(0x60) + std::string(7, '\0') + func_var(1, 4),
       biff::u8(1) + biff::u16(1) + biff::u8(0x01) + biff::f64(1) + biff::u8(0x02) + biff::unicode_string("x") +
           biff::u8(0x04) + biff::u8(1) + std::string(7, '\0') + biff::u8(0x10) + biff::u8(0x07) + std::string(7, '\0'),
       "SUM({1,\"x\";TRUE,#DIV/0!})"},
      {"a union inside an argument list",
       biff::u8(0x24) + ref(0, 0) + biff::u8(0x24) + ref(1, 1) + biff::u8(0x10) + func_var(1, 4), "", "SUM((A1,B2))"},
  };
  const FormulaBook book = sample_book();
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(spreadsheet::decompile_biff8_formula(c.tokens, c.extra, book, {}), c.text) << c.what;
    } catch (const WorkbookReadError& error) {
      ADD_FAILURE() << c.what << ": " << error.what();
    }
  }
}

TEST(FormulaDecompiler, MalformedStreamsAreRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"a token cut short", biff::u8(0x24) + biff::u16(0)},
      {"an operator without operands", biff::u8(0x03)},
      {"two operands and no operator", integer(1) + integer(2)},
      {"an unknown token", biff::u8(0x18) + biff::u8(0)},
      {"an unknown function", integer(1) + biff::u8(0x21) + biff::u16(9999)},
      {"a variable function with more arguments than operands", integer(1) + func_var(5, 4)},
      {"an array without its values", biff::u8(0x20) + std::string(7, '\0')},
      {"a name index beyond the names", biff::u8(0x23) + biff::u32(99)},
      {"a 3-D reference beyond the sheet list", biff::u8(0x3A) + biff::u16(99) + ref(0, 0)},
      {"an empty stream", ""},
  };
  const FormulaBook book = sample_book();
  for (const auto& [what, tokens] : cases) {
    EXPECT_THROW(spreadsheet::decompile_biff8_formula(tokens, "", book, {}), WorkbookReadError) << what;
  }
}

TEST(FormulaDecompiler, SharedOffsetsWrapAroundTheSheet) {
  const FormulaBook book;
  // Row offset -1 and column offset -1 from A1 wrap to the last row and
  // column, as Excel does.
  const std::string tokens = biff::u8(0x2C) + biff::u16(0xFFFF) + biff::u16(0xC000 | 0xFF);
  EXPECT_EQ(spreadsheet::decompile_biff8_formula(tokens, "", book, {0, 0}), "IV65536");
  EXPECT_EQ(spreadsheet::decompile_biff8_formula(tokens, "", book, {5, 3}), "C5");
}

// ---- XLSB ----

namespace xlsb = test::xlsb;

std::string ref12(std::uint32_t row, std::uint16_t column, bool row_relative = true, bool column_relative = true) {
  return biff::u32(row) +
         biff::u16(static_cast<std::uint16_t>(column | (column_relative ? 0x4000 : 0) | (row_relative ? 0x8000 : 0)));
}
std::string area12(std::uint32_t r1, std::uint32_t r2, std::uint16_t c1, std::uint16_t c2) {
  return biff::u32(r1) + biff::u32(r2) + biff::u16(c1 | 0xC000) + biff::u16(c2 | 0xC000);
}
std::string str12(const std::string& latin1) {
  std::string out = biff::u8(0x17) + biff::u16(static_cast<std::uint16_t>(latin1.size()));
  for (char c : latin1) out += biff::u16(static_cast<std::uint8_t>(c));
  return out;
}

SpreadsheetWorkbook read_xlsb(const std::string& package) { return read_spreadsheet("/d/livro.xlsb", package); }

TEST(XlsbRecords, CellRecordsGiveTheirKinds) {
  // XF 0 General, XF 1 a built-in date, XF 2 a custom date code, XF 3 a
  // custom code whose letters are all quoted or bracketed.
  const std::string styles = xlsb::styles({{164, "dd/mm/yyyy"}, {165, "[Red]0.00\" dias\""}}, {0, 14, 164, 165});
  const std::string long_text(200, 'x');  // a record size of two bytes
  const std::string rows = xlsb::row(2) + xlsb::rk(2, (42u << 2) | 0x02) + xlsb::rk(3, (1234u << 2) | 0x03) +
                           xlsb::rk(4, 0x3FF00000u) + xlsb::rk(5, (45292u << 2) | 0x02, 1) + xlsb::real(6, 45292.5, 2) +
                           xlsb::real(7, 2.5, 3) + xlsb::boolean(8, true) + xlsb::error(9, 0x2A) +
                           xlsb::text(10, "r\xF3tulo") + xlsb::shared(11, 1) + xlsb::row(3) + xlsb::blank(2) +
                           xlsb::text(3, long_text) + xlsb::real(4, 1e21) + xlsb::error(5, 0x2B) + xlsb::row(70000) +
                           xlsb::rk(2, (7u << 2) | 0x02);
  const SpreadsheetWorkbook book = read_xlsb(xlsb::package({{"Dados", rows}}, {"zero", "um"}, styles));
  ASSERT_EQ(book.sheets.size(), 1u);
  const SpreadsheetSheet& sheet = book.sheets[0];
  EXPECT_EQ(sheet.name, "Dados");
  EXPECT_EQ(sheet.row_count, 69999u);  // rows 3 to 70001, beyond the 65536 of XLS
  EXPECT_EQ(sheet.column_count, 10u);
  EXPECT_EQ(sheet.rows.size(), 2000u);
  EXPECT_TRUE(sheet.truncated);
  struct Expect {
    const char* key;
    const char* type;
    Json value;
    const char* text;
  };
  const Expect expected[] = {
      {"0:0", "number", 42, "42"},
      {"0:1", "number", 12.34, "12.34"},
      {"0:2", "number", 1.0, "1"},
      {"0:3", "date", "45292", "45292"},
      {"0:4", "date", "45292.5", "45292.5"},
      {"0:5", "number", 2.5, "2.5"},
      {"0:6", "boolean", true, "true"},
      {"0:7", "error", "#N/A", "#N/A"},
      {"0:8", "string", "rótulo", "rótulo"},
      {"0:9", "string", "um", "um"},
      {"1:1", "string", long_text, long_text.c_str()},
      {"1:2", "number", 1e21, "1000000000000000000000"},
      {"1:3", "error", "#DATA!", "#DATA!"},
  };
  for (const Expect& e : expected) {
    ASSERT_TRUE(sheet.cells.contains(e.key)) << e.key;
    const SpreadsheetCell& cell = sheet.cells.at(e.key);
    EXPECT_EQ(cell.value_type, e.type) << e.key;
    EXPECT_EQ(cell.value, e.value) << e.key;
    EXPECT_EQ(cell.computed_value, e.value) << e.key;
    EXPECT_FALSE(cell.formula.has_value()) << e.key;
    const auto colon = std::string(e.key).find(':');
    EXPECT_EQ(sheet.rows[std::stoul(std::string(e.key).substr(0, colon))][std::stoul(e.key + colon + 1)], e.text)
        << e.key;
  }
  EXPECT_FALSE(sheet.cells.contains("1:0"));  // a blank cell has no value
  EXPECT_EQ(sheet.rows[1][0], "");
}

TEST(XlsbRecords, FormulasWithTheirStoredResults) {
  // A1:A3 numbers; B1:B3 share A1*2 (written once with the relative
  // offsets row 0, column -1); C1:C2 hold one array formula A1:A2*2; D1
  // to D4 are formulas with a text, error, boolean and absent result.
  const std::string shared_tokens =
      biff::u8(0x2C) + biff::u32(0) + biff::u16(0xC000 | 0x3FFF) + biff::u8(0x1E) + biff::u16(2) + biff::u8(0x05);
  const std::string array_tokens = biff::u8(0x65) + area12(0, 1, 0, 0) + biff::u8(0x1E) + biff::u16(2) + biff::u8(0x05);
  const std::string sum = biff::u8(0x25) + area12(0, 2, 0, 0) + biff::u8(0x19) + biff::u8(0x10) + biff::u16(0);
  const std::string rows =
      xlsb::row(0) + xlsb::real(0, 1) + xlsb::formula_number(1, 2, xlsb::exp_tokens(0), xlsb::exp_extra(1)) +
      xlsb::shared_formula(0, 2, 1, 1, shared_tokens) +
      xlsb::formula_number(2, 2, xlsb::exp_tokens(0), xlsb::exp_extra(2)) +
      xlsb::array_formula(0, 1, 2, 2, array_tokens) +
      xlsb::formula_string(3, "sim", str12("s") + str12("im") + biff::u8(0x08)) +  //
      xlsb::row(1) + xlsb::real(0, 2) + xlsb::formula_number(1, 4, xlsb::exp_tokens(0), xlsb::exp_extra(1)) +
      xlsb::formula_number(2, 4, xlsb::exp_tokens(0), xlsb::exp_extra(2)) +
      xlsb::formula_error(3, 0x07, biff::u8(0x1E) + biff::u16(1) + biff::u8(0x1E) + biff::u16(0) + biff::u8(0x06)) +
      xlsb::row(2) + xlsb::real(0, 3) + xlsb::formula_number(1, 6, xlsb::exp_tokens(0), xlsb::exp_extra(1)) +
      xlsb::formula_bool(3, true, biff::u8(0x24) + ref12(0, 0) + biff::u8(0x1E) + biff::u16(0) + biff::u8(0x0D)) +
      xlsb::row(3) + xlsb::formula_number(3, 6, sum);
  const SpreadsheetSheet sheet = read_xlsb(xlsb::package({{"S", rows}})).sheets.at(0);
  struct Expect {
    const char* key;
    std::optional<std::string> formula;
    Json value;
  };
  const Expect expected[] = {
      {"0:1", "=A1*2", 2.0},      {"1:1", "=A2*2", 4.0},      {"2:1", "=A3*2", 6.0},
      {"0:2", "=A1:A2*2", 2.0},   {"1:2", std::nullopt, 4.0}, {"0:3", "=\"s\"&\"im\"", "sim"},
      {"1:3", "=1/0", "#DIV/0!"}, {"2:3", "=A1>0", true},     {"3:3", "=SUM(A1:A3)", 6.0},
  };
  for (const Expect& e : expected) {
    ASSERT_TRUE(sheet.cells.contains(e.key)) << e.key;
    EXPECT_EQ(sheet.cells.at(e.key).formula, e.formula) << e.key;
    EXPECT_EQ(sheet.cells.at(e.key).value, e.value) << e.key;
  }
}

TEST(XlsbRecords, DamageFailsWithTheMessageOfTheStep) {
  const std::string one = xlsb::row(0) + xlsb::real(0, 1);
  struct Case {
    const char* what;
    std::string package;
    std::string message;
  };
  const std::string sheet = "Não foi possível ler as fórmulas da aba “S”: ";
  const Case cases[] = {
      {"a record cut short at the end of a sheet", xlsb::package({{"S", one + xlsb::record(5, std::string(2, 'x'))}}),
       sheet + "registro curto demais"},
      {"a record declaring 256 MiB over a few bytes",
       xlsb::package({{"S", one + std::string("\x05\xFF\xFF\xFF\x7F", 5) + "xx"}}),
       sheet + "registro truncado no fim da parte xl/worksheets/sheet1.bin"},
      {"a size of five bytes", xlsb::package({{"S", one + std::string("\x05\xFF\xFF\xFF\xFF\x01", 6)}}),
       sheet + "tamanho de registro inválido na parte xl/worksheets/sheet1.bin"},
      {"a cell before any row", xlsb::package({{"S", xlsb::real(0, 1)}}), sheet + "célula fora de uma linha"},
      {"a row beyond the sheet", xlsb::package({{"S", xlsb::row(1048576) + xlsb::real(0, 1)}}),
       sheet + "linha 1048576 fora da planilha"},
      {"a column beyond the sheet", xlsb::package({{"S", xlsb::row(0) + xlsb::real(16384, 1)}}),
       sheet + "coluna 16384 fora da planilha"},
      {"a shared string beyond the table", xlsb::package({{"S", xlsb::row(0) + xlsb::shared(0, 2)}}, {"a", "b"}),
       "Não foi possível ler a aba “S”: índice de texto compartilhado inválido"},
      {"a shared string without a table", xlsb::package({{"S", xlsb::row(0) + xlsb::shared(0, 0)}}),
       "Não foi possível ler a aba “S”: índice de texto compartilhado inválido"},
      {"an unknown error code", xlsb::package({{"S", xlsb::row(0) + xlsb::error(0, 0x99)}}),
       "Não foi possível ler a aba “S”: código de erro desconhecido 0x99"},
      {"a member whose shared formula never comes",
       xlsb::package({{"S", xlsb::row(0) + xlsb::formula_number(0, 1, xlsb::exp_tokens(0), xlsb::exp_extra(0))}}),
       sheet + "fórmula compartilhada ausente"},
      {"a formula token cut short", xlsb::package({{"S", xlsb::row(0) + xlsb::formula_number(0, 1, biff::u8(0x24))}}),
       sheet + "registro truncado"},
  };
  for (const Case& c : cases) {
    const AppError error = test::error_of([&] { read_xlsb(c.package); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
}

TEST(XlsbRecords, InflatedPartsCountAgainstTheLimits) {
  const std::string package = xlsb::package({{"S", xlsb::row(0) + xlsb::text(0, std::string(5000, 'a'))}});
  spreadsheet::OoxmlLimits limits;
  limits.streamed_part_bytes = 4096;
  const AppError error = test::error_of([&] { read_compatibility_workbook(package, limits); });
  EXPECT_EQ(error.message,
            "Não foi possível ler as fórmulas da aba “S”: a parte xl/worksheets/sheet1.bin descompactada ultrapassa o "
            "limite de 4096 bytes");
  limits.streamed_part_bytes = 1 << 20;
  EXPECT_EQ(read_compatibility_workbook(package, limits).sheets.at(0).rows[0][0], std::string(5000, 'a'));
}

TEST(FormulaDecompiler, Biff12TokensReadAsTheUserWroteThem) {
  struct Case {
    const char* what;
    std::string tokens;
    std::string extra;
    const char* text;
  };
  const Case cases[] = {
      {"rows beyond the 65536 of BIFF8",
       biff::u8(0x24) + ref12(99999, 16383) + biff::u8(0x24) + ref12(1048575, 0, false, false) + biff::u8(0x03), "",
       "XFD100000+$A$1048576"},
      {"whole columns and whole rows",
       biff::u8(0x25) + area12(0, 1048575, 3, 4) + biff::u8(0x25) + area12(1, 2, 0, 16383) + biff::u8(0x42) +
           biff::u8(2) + biff::u16(4),
       "", "SUM(D:E,2:3)"},
      {"UTF-16 strings", str12("a\"b") + str12("\xE9") + biff::u8(0x08), "", "\"a\"\"b\"&\"é\""},
      {"offsets from the formula's cell, negative ones wrapping",
       biff::u8(0x2C) + biff::u32(0xFFFFFFFF) + biff::u16(0xC000 | 0x3FFF), "", "XFD1048576"},
      {"3-D references and areas",
       biff::u8(0x3A) + biff::u16(1) + ref12(1, 1) + biff::u8(0x3B) + biff::u16(2) + area12(0, 1, 0, 0) +
           biff::u8(0x42) + biff::u8(1) + biff::u16(4) + biff::u8(0x03),
       "", "'Minha Aba'!B2+SUM('Dados:Minha Aba'!A1:A2)"},
      {"deleted references",
       biff::u8(0x2A) + std::string(6, '\0') + biff::u8(0x3D) + biff::u16(0) + std::string(12, '\0') + biff::u8(0x03),
       "", "#REF!+Dados!#REF!"},
      {"a function BIFF12 numbers itself",
       biff::u8(0x24) + ref12(0, 0) + biff::u8(0x1E) + biff::u16(0) + biff::u8(0x41) + biff::u16(480), "",
       "IFERROR(A1,0)"},
      {"a name", biff::u8(0x23) + biff::u32(1) + biff::u8(0x1E) + biff::u16(2) + biff::u8(0x05), "", "Total*2"},
      {"an array constant", biff::u8(0x60) + std::string(14, '\0') + biff::u8(0x42) + biff::u8(1) + biff::u16(4),
       biff::u32(2) + biff::u32(2) + biff::u8(0) + biff::f64(1.5) + biff::u8(1) + biff::u32(1) + biff::u16('x') +
           biff::u8(2) + biff::u8(1) + biff::u8(4) + biff::u8(0x07) + std::string(3, '\0'),
       "SUM({1.5,\"x\";TRUE,#DIV/0!})"},
      {"a cached area before an array",
       biff::u8(0x26) + std::string(6, '\0') + biff::u8(0x25) + area12(0, 1, 0, 0) + biff::u8(0x60) +
           std::string(14, '\0') + biff::u8(0x42) + biff::u8(2) + biff::u16(4),
       biff::u32(1) + std::string(16, '\0') + biff::u32(1) + biff::u32(1) + biff::u8(0) + biff::f64(3),
       "SUM(A1:A2,{3})"},
  };
  const FormulaBook book = sample_book();
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(spreadsheet::decompile_biff12_formula(c.tokens, c.extra, book, {}), c.text) << c.what;
    } catch (const WorkbookReadError& error) {
      ADD_FAILURE() << c.what << ": " << error.what();
    }
  }
  const std::pair<const char*, std::string> malformed[] = {
      {"a BIFF8-sized reference", biff::u8(0x24) + biff::u16(0) + biff::u16(0xC000)},
      {"an array declaring more values than its bytes", biff::u8(0x60) + std::string(14, '\0') + biff::u32(0)},
  };
  for (const auto& [what, tokens] : malformed) {
    EXPECT_THROW(spreadsheet::decompile_biff12_formula(tokens, biff::u32(100000) + biff::u32(100000), book, {}),
                 WorkbookReadError)
        << what;
  }
}

TEST(XlsbRecords, ThreeDimensionalReferencesAndNamesComeFromTheWorkbookPart) {
  // A reference to this workbook with its sheet spans, a defined name and
  // a built-in one.
  const std::string externals =
      xlsb::record(0x161) + xlsb::record(0x165) + xlsb::record(0x162) +
      xlsb::record(0x16A, biff::u32(2) + biff::u32(0) + biff::u32(1) + biff::u32(1) + biff::u32(0) + biff::u32(0) +
                              biff::u32(1)) +
      xlsb::record(39, biff::u32(0) + biff::u8(0) + biff::u32(0xFFFFFFFF) + xlsb::wide("Taxa")) +
      xlsb::record(39, biff::u32(0x20) + biff::u8(0) + biff::u32(0) + xlsb::wide("_xlnm.Print_Area"));
  const std::string tokens = biff::u8(0x3A) + biff::u16(0) + ref12(0, 0) + biff::u8(0x23) + biff::u32(1) +
                             biff::u8(0x05) + biff::u8(0x3B) + biff::u16(1) + area12(0, 0, 0, 0) + biff::u8(0x42) +
                             biff::u8(1) + biff::u16(4) + biff::u8(0x03) + biff::u8(0x23) + biff::u32(2) +
                             biff::u8(0x42) + biff::u8(1) + biff::u16(76) + biff::u8(0x03);
  const std::string package = xlsb::package(
      {{"Dados", xlsb::row(0) + xlsb::formula_number(0, 1, tokens)}, {"Outra Aba", xlsb::row(0) + xlsb::real(0, 5)}},
      {}, "", externals);
  const SpreadsheetWorkbook book = read_xlsb(package);
  ASSERT_EQ(book.sheets.size(), 2u);
  EXPECT_EQ(book.sheets[1].name, "Outra Aba");
  EXPECT_EQ(book.sheets[0].cells.at("0:0").formula,
            "='Outra Aba'!A1*Taxa+SUM('Dados:Outra Aba'!A1:A1)+ROWS(Print_Area)");
}

// ---- the text of the view ----

// What a view may hold of text, all shown cells together, and the failure
// past it.
constexpr std::uint64_t kViewText = 64ull << 20;
const std::string kViewTooLarge =
    "Não foi possível ler a planilha: o texto das células mostradas ultrapassa o limite de 67108864 bytes";
// A read refused at the allowance holds its text a few times over at most,
// not once per position the file declares (a hundred thousand copies).
constexpr std::uint64_t kRefusedReadKib = 512 * 1024;

// An ODS cell whose text is `bytes` spaces, declared by one text:s.
std::string spaces_cell(std::uint64_t bytes, const std::string& attributes = "") {
  return "<table:table-cell office:value-type=\"string\"" + attributes + "><text:p><text:s text:c=\"" +
         std::to_string(bytes) + "\"/></text:p></table:table-cell>";
}

TEST(ViewText, OneStoredTextBehindEveryShownCellIsRefusedWithinBoundedMemory) {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::string distinct_rows;
  for (int r = 0; r < 1000; ++r) {
    std::string cells;
    for (int c = 0; c < 100; ++c) cells += spaces_cell(kMiB - 1);
    distinct_rows += row(cells);
  }
  std::string xlsb_rows;
  for (std::uint32_t r = 0; r < 2000; ++r) {
    xlsb_rows += xlsb::row(r);
    for (std::uint32_t c = 0; c < 50; ++c) xlsb_rows += xlsb::shared(c, 0);
  }
  // SpreadsheetML: 2000 rows of 50 cells taking one shared string, or one
  // shared formula written at A1.
  std::string string_cells, formula_cells;
  for (std::uint32_t r = 0; r < 2000; ++r) {
    string_cells += "<row r=\"" + std::to_string(r + 1) + "\">";
    formula_cells += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::uint32_t c = 0; c < 50; ++c) {
      const std::string ref = spreadsheet::column_letters(c) + std::to_string(r + 1);
      string_cells += "<c r=\"" + ref + "\" t=\"s\"><v>0</v></c>";
      formula_cells += r + c == 0 ? "<c r=\"A1\"><f t=\"shared\" ref=\"A1:AX2000\" si=\"0\">\"" +
                                        std::string(kMiB, 'x') + "\"</f><v>1</v></c>"
                                  : "<c r=\"" + ref + "\"><f t=\"shared\" si=\"0\"/><v>1</v></c>";
    }
    string_cells += "</row>";
    formula_cells += "</row>";
  }
  const std::string shared_string_book =
      test::xlsx({{"S", test::worksheet("<sheetData>" + string_cells + "</sheetData>")}},
                 test::shared_strings({"<t>" + std::string(kMiB, 'x') + "</t>"}));
  const std::string shared_formula_book =
      test::xlsx({{"S", test::worksheet("<sheetData>" + formula_cells + "</sheetData>")}});
  struct Case {
    const char* what;
    const char* path;
    std::string bytes;
  };
  const Case cases[] = {
      {"an XLSX shared string of a MiB behind every cell", "/d/p.xlsx", shared_string_book},
      {"the same read by the compatibility reader", "/d/p.xlsm", shared_string_book},
      {"an XLSX shared formula of a MiB taken by every cell", "/d/p.xlsx", shared_formula_book},
      {"the same read by the compatibility reader", "/d/p.xlsm", shared_formula_book},
      {"an ODS cell of a MiB repeated over every column and row", "/d/p.ods",
       test::ods(table("Folha", row(spaces_cell(kMiB - 1, " table:number-columns-repeated=\"100\""),
                                    " table:number-rows-repeated=\"2000\"")))},
      {"ODS cells of a MiB each, declared by a few bytes", "/d/p.ods", test::ods(table("Folha", distinct_rows))},
      {"an XLSB shared string of a MiB behind every cell", "/d/p.xlsb",
       xlsb::package({{"S", xlsb_rows}}, {std::string(kMiB, 'x')})},
  };
  for (const Case& c : cases) {
    std::string message;
    const std::uint64_t grown = test::peak_rss_growth_kib([&] {
      message = test::error_of([&] { read_spreadsheet(c.path, c.bytes); }).message;
    });
    EXPECT_EQ(message, kViewTooLarge) << c.what;
    EXPECT_LT(grown, kRefusedReadKib) << c.what;
  }
}

TEST(ViewText, TheAllowanceHoldsExactlyItsBytes) {
  // 16 rows of 64 repeated cells: 1024 shown positions of one text.
  for (const std::uint64_t text : {kViewText / 1024, kViewText / 1024 + 1}) {
    const std::string bytes = test::ods(table("Folha", row(spaces_cell(text, " table:number-columns-repeated=\"64\""),
                                                           " table:number-rows-repeated=\"16\"")));
    if (text * 1024 > kViewText) {
      EXPECT_EQ(test::error_of([&] { read_spreadsheet("/d/p.ods", bytes); }).message, kViewTooLarge);
      continue;
    }
    const SpreadsheetWorkbook book = read_spreadsheet("/d/p.ods", bytes);
    const SpreadsheetSheet& sheet = book.sheets.at(0);
    ASSERT_EQ(sheet.rows.size(), 16u);
    EXPECT_EQ(sheet.cells.size(), 1024u);
    EXPECT_EQ(sheet.rows[15][63], std::string(text, ' '));
    EXPECT_EQ(sheet.cells.at("15:63").value, std::string(text, ' '));
  }
}

// The number format and the font name of a cell's style are texts of the
// file written out in every shown cell that takes the style.
TEST(ViewText, StyleTextsCountAtEveryShownCellThatTakesThem) {
  constexpr std::uint64_t kText = 64 << 10;
  // 1100 cells of one style: just past the allowance with its texts counted
  // once per cell, far below it with them counted once.
  std::string cells;
  for (std::uint32_t r = 0; r < 110; ++r) {
    cells += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::uint32_t c = 0; c < 10; ++c) {
      cells += "<c r=\"" + spreadsheet::column_letters(c) + std::to_string(r + 1) + "\" s=\"1\"><v>1</v></c>";
    }
    cells += "</row>";
  }
  auto styles = [](const std::string& code, const std::string& font) {
    return std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + test::kMainNs +
           "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"" + code +
           "\"/></numFmts><fonts count=\"2\"><font><name val=\"Calibri\"/></font><font><name val=\"" + font +
           "\"/></font></fonts><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\"/><xf numFmtId=\"164\" "
           "fontId=\"1\"/></cellXfs></styleSheet>";
  };
  const std::pair<const char*, std::string> cases[] = {
      {"a number format", styles(std::string(kText, '0'), "Calibri")},
      {"a font name", styles("0.00", std::string(kText, 'f'))},
  };
  for (const auto& [what, style_part] : cases) {
    const std::string bytes =
        test::xlsx({{"S", test::worksheet("<sheetData>" + cells + "</sheetData>")}}, "", style_part);
    EXPECT_EQ(test::error_of([&] { read_spreadsheet("/d/p.xlsx", bytes); }).message, kViewTooLarge) << what;
  }
  // Within the allowance the styles are given as before.
  const std::string few = "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>1</v></c></row>";
  const SpreadsheetWorkbook book = read_spreadsheet(
      "/d/p.xlsx", test::xlsx({{"S", test::worksheet("<sheetData>" + few + "</sheetData>")}}, "",
                              styles(std::string(kText, '0'), "Calibri")));
  const auto& style = book.sheets.at(0).cells.at("0:0").style;
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->number_format, std::string(kText, '0'));
}

// A BIFF8 sheet of 2000 rows by 50 columns whose every cell is `cell`.
std::string biff_grid(const std::function<std::string(std::uint16_t, std::uint16_t)>& cell) {
  std::string out;
  for (std::uint16_t r = 0; r < 2000; ++r) {
    for (std::uint16_t c = 0; c < 50; ++c) out += cell(r, c);
  }
  return out;
}

TEST(ViewText, BiffSharedStringsAndFormulasAreCopiedOnlyWithinTheAllowance) {
  const std::string long_string = std::string(60000, 'x');
  const std::string sst = biff::record(0x00FC, biff::u32(1) + biff::u32(1) + biff::unicode_string(long_string));
  // One shared formula of 240 concatenated texts of 255 characters.
  std::string tokens = str(std::string(255, 'x'));
  for (int i = 0; i < 240; ++i) tokens += str(std::string(255, 'x')) + biff::u8(0x08);
  const std::string exp = biff::u8(0x01) + biff::u16(0) + biff::u16(0);
  const std::string shared =
      biff::record(0x04BC, biff::u16(0) + biff::u16(1999) + biff::u8(0) + biff::u8(49) + biff::u16(0) +
                               biff::u16(static_cast<std::uint16_t>(tokens.size())) + tokens);
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"one shared string behind every cell",
       biff::workbook({{"S", biff_grid([](std::uint16_t r, std::uint16_t c) { return biff::label_sst(r, c, 0); })}},
                      sst)},
      {"one shared formula behind every cell",
       biff::workbook({{"S", biff::formula(0, 0, 1, exp) + shared + biff_grid([&](std::uint16_t r, std::uint16_t c) {
                               return r + c == 0 ? std::string() : biff::formula(r, c, 1, exp);
                             })}})},
  };
  for (const Case& c : cases) {
    bool refused = false;
    const std::uint64_t grown = test::peak_rss_growth_kib([&] {
      const auto source = spreadsheet::open_biff8_stream(c.stream);
      spreadsheet::ViewBudget budget;
      try {
        source->read_sheet(0, budget);
      } catch (const spreadsheet::ViewTooLarge&) {
        refused = true;
      }
    });
    EXPECT_TRUE(refused) << c.what;
    EXPECT_LT(grown, kRefusedReadKib) << c.what;
  }
}

}  // namespace legacy
}  // namespace
}  // namespace qv
