// The grid view's JSON form both ways, the number text, the extension rule
// and the delimited reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/write.h"
#include "spreadsheet/model/workbook.h"
#include "spreadsheet/read/delimited.h"
#include "spreadsheet/read/read.h"
#include "support/app_errors.h"
#include "support/double_samples.h"
#include "support/python_fixture.h"
#include "text/digest.h"
#include "text/float_digits.h"

namespace qv {
namespace {

using test::error_of;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SpreadsheetJson, EveryKeyIsWrittenInOrderWithEmptyValuesAndNulls) {
  SpreadsheetWorkbook workbook;
  SpreadsheetSheet sheet;
  sheet.id = "sheet-1";
  sheet.default_row_height = std::numeric_limits<double>::quiet_NaN();
  sheet.column_widths["9"] = 70;
  sheet.column_widths["10"] = std::numeric_limits<double>::infinity();
  SpreadsheetCellStyle bold_only;
  bold_only.bold = true;
  sheet.cells["0:2"] = SpreadsheetCell{Json(5), "number", std::nullopt, Json(nullptr), std::nullopt};
  sheet.cells["0:10"] = SpreadsheetCell{Json("a"), "string", std::nullopt, Json("a"), bold_only};
  workbook.sheets.push_back(sheet);
  const std::string text = json::write_compact(json::encode(workbook));
  const Json written = Json::parse(text);

  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"sheets", "truncated", "contentHash", "editable",
                                                        "readOnlyReason", "sourceFormat", "warnings", "capabilities"}));
  EXPECT_EQ(keys_of(written["capabilities"]),
            (std::vector<std::string>{"values", "formulas", "styles", "structure", "multipleSheets", "filters",
                                      "validation", "conditionalFormatting", "saveAsXlsx"}));
  EXPECT_TRUE(written["readOnlyReason"].is_null());
  const Json& s = written["sheets"][0];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"id", "name", "order", "hidden", "rows", "cells", "rowCount",
                                                  "columnCount", "truncated", "merges", "defaultRowHeight",
                                                  "defaultColumnWidth", "rowHeights", "columnWidths", "hiddenRows",
                                                  "hiddenColumns", "freeze", "filterRange"}));
  EXPECT_EQ(s["merges"], Json::array());
  EXPECT_EQ(s["rowHeights"], Json::object());
  EXPECT_EQ(s["hiddenRows"], Json::array());
  EXPECT_EQ(s["freeze"], Json({{"rows", 0}, {"columns", 0}}));
  EXPECT_TRUE(s["filterRange"].is_null());
  EXPECT_TRUE(s["defaultRowHeight"].is_null());
  // Maps in byte order of their keys.
  EXPECT_EQ(keys_of(s["cells"]), (std::vector<std::string>{"0:10", "0:2"}));
  EXPECT_EQ(keys_of(s["columnWidths"]), (std::vector<std::string>{"10", "9"}));
  EXPECT_TRUE(s["columnWidths"]["10"].is_null());
  EXPECT_NE(text.find(R"("0:2":{"value":5,"valueType":"number","formula":null,"computedValue":null,"style":null})"),
            std::string::npos);
  const Json& style = s["cells"]["0:10"]["style"];
  EXPECT_EQ(style.size(), 12u);
  EXPECT_EQ(style["bold"], true);
  EXPECT_TRUE(style["italic"].is_null());
  EXPECT_TRUE(style["borders"].is_null());
}

// A view given up to the writer moves its texts into the JSON; the text
// written must be the one written from a view that is kept.
TEST(SpreadsheetJson, AViewGivenUpIsWrittenAsAKeptOne) {
  SpreadsheetCellStyle styled;
  styled.bold = true;
  styled.borders = SpreadsheetCellBorders{SpreadsheetBorderSide{"thin", "#000000"}, {}, {}, {}};
  SpreadsheetSheet first;
  first.id = "sheet-3";
  first.name = "Dados";
  first.rows = {{"a", "", "um texto mais longo que o buffer curto de uma string"}, {}, {"x"}};
  first.cells["0:0"] = SpreadsheetCell{Json("a"), "string", std::nullopt, Json("a"), std::nullopt};
  first.cells["0:2"] = SpreadsheetCell{Json(2.5), "number", "=A1*2", Json(2.5), styled};
  first.cells["2:0"] = SpreadsheetCell{Json("x"), "string", std::nullopt, Json("x"), std::nullopt};
  first.row_count = 3;
  first.column_count = 3;
  first.merges = {SpreadsheetRange{0, 0, 1, 1}};
  first.row_heights["1"] = 30;
  first.hidden_columns = {4};
  first.freeze = SpreadsheetFreeze{1, 2};
  first.filter_range = SpreadsheetRange{0, 0, 2, 2};
  SpreadsheetSheet second;
  second.id = "sheet-4";
  second.hidden = true;
  second.order = 1;
  SpreadsheetWorkbook built;
  built.sheets = {first, second};
  built.truncated = true;
  built.content_hash = "abc";
  built.read_only_reason = "motivo";
  built.warnings = {"aviso"};

  std::string csv;
  for (int r = 0; r < 1200; ++r) csv += fmt::format("{},\"q,{}\",,{}\r\n", r, r, std::string(r % 40, 'z'));
  for (SpreadsheetWorkbook view : {built, read_spreadsheet("d.csv", csv), read_spreadsheet("d.csv", "")}) {
    const std::string kept = json::write_compact(json::encode(view));
    EXPECT_EQ(json::write_compact(json::encode(std::move(view))), kept);
  }
}

// A cell's style is held apart from the cell: a copied cell owns a style of
// its own, and an absent one stays absent.
TEST(SpreadsheetJson, ACopiedCellOwnsItsStyle) {
  SpreadsheetCellStyle bold;
  bold.bold = true;
  SpreadsheetCell original{Json("a"), "string", std::nullopt, Json("a"), bold};
  SpreadsheetCell copy = original;
  copy.style->bold = false;
  EXPECT_EQ(original.style->bold, std::optional<bool>(true));
  copy = SpreadsheetCell{Json("b"), "string", std::nullopt, Json("b"), std::nullopt};
  EXPECT_FALSE(copy.style.has_value());
  EXPECT_TRUE(original.style.has_value());
  copy.style = std::optional<SpreadsheetCellStyle>(bold);
  EXPECT_TRUE(copy.style == original.style);
}

TEST(SpreadsheetJson, InboundRecordsFollowTheirReadingRules) {
  struct Case {
    const char* what;
    const char* json;
    bool accepted;
  };
  const Case cells[] = {
      {"value, type and computed value", R"({"value":5,"valueType":"number","computedValue":null})", true},
      {"computed value missing", R"({"value":5,"valueType":"number"})", false},
      {"value type null", R"({"value":5,"valueType":null,"computedValue":5})", false},
      {"five-element array", R"([5,"number",null,5,null])", true},
      {"four-element array", R"([5,"number",null,5])", false},
      {"text where a cell belongs", R"("x")", false},
  };
  for (const Case& c : cells) {
    bool accepted = true;
    try {
      json::decode_text<SpreadsheetCell>(c.json);
    } catch (const std::exception&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
  const Case ranges[] = {
      {"four integers", R"({"startRow":1,"startColumn":2,"endRow":3,"endColumn":4,"x":true})", true},
      {"end column missing", R"({"startRow":1,"startColumn":2,"endRow":3})", false},
      {"negative", R"({"startRow":-1,"startColumn":2,"endRow":3,"endColumn":4})", false},
      {"written as 1.0", R"({"startRow":1.0,"startColumn":2,"endRow":3,"endColumn":4})", false},
  };
  for (const Case& c : ranges) {
    bool accepted = true;
    try {
      json::decode_text<SpreadsheetRange>(c.json);
    } catch (const std::exception&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
  const Case styles[] = {
      {"empty object", "{}", true},
      {"bold as text", R"({"bold":"true"})", false},
      {"font size as text", R"({"fontSize":"11"})", false},
      {"side without style", R"({"borders":{"top":{"color":"#000000"}}})", false},
  };
  for (const Case& c : styles) {
    bool accepted = true;
    try {
      json::decode_text<SpreadsheetCellStyle>(c.json);
    } catch (const std::exception&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }

  const auto style = json::decode_text<SpreadsheetCellStyle>(R"({"fontSize":11,"bold":null,"Bold":true})");
  EXPECT_EQ(style.font_size, 11.0);
  EXPECT_FALSE(style.bold.has_value());
  std::string missing;
  try {
    json::decode_text<SpreadsheetRange>(R"({"endColumn":1})");
  } catch (const std::exception& failure) {
    missing = failure.what();
  }
  EXPECT_NE(missing.find("missing field `startRow`"), std::string::npos) << missing;
  EXPECT_EQ(json::decode_text<SpreadsheetCell>(R"([5,"number",null,5,null])").value,
            json::decode_text<SpreadsheetCell>(R"({"value":5,"valueType":"number","computedValue":5})").value);
}

TEST(SpreadsheetNumberText, ShortestRoundTripWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},          {0.1, "0.1"},         {45292.5, "45292.5"},
      {-2.5, "-2.5"},      {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"},
      {123456789012.0, "123456789012"}, {0.0, "0"}, {-0.0, "0"}, {6.02214076e23, "602214076000000000000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text::plain_decimal(value), text) << value;
}

// The shortest digits as std::to_chars gives them, every digit written out.
std::string plain_oracle(double value) {
  if (value == 0) return "0";
  const auto [digits, point] = qv::test::oracle_shortest_digits(value);
  const int length = static_cast<int>(digits.size());
  const std::string sign = std::signbit(value) ? "-" : "";
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  if (point >= length) return sign + digits + std::string(point - length, '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

TEST(SpreadsheetNumberText, MatchesTheShortestDigitsOverManyValues) {
  const std::vector<double> values = qv::test::sample_doubles(
      {1e16, 1e17, -1e17, 0.1, 9999999999999998.0, 12345678901234567.0, 0.12345678901234568, 4.9406564584124654e-324,
       2.2250738585072014e-308, 1.7976931348623157e308, -4503599627370497.0});
  for (const double value : values) ASSERT_EQ(text::plain_decimal(value), plain_oracle(value)) << std::hexfloat << value;
}

TEST(SpreadsheetExtension, LastComponentLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/Livro.XLSX", "xlsx"}, {"C:\\d\\a.Csv", "csv"}, {".xlsx", ""},      {"dados", ""},
      {"/d/..", ""},             {"/d.x/dados", ""},      {"a.tar.TSV", "tsv"}, {"a.\xff", ""},
      {"a.XLSÉ", "xlsÉ"},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(spreadsheet_extension(path), extension) << path;
}

TEST(SpreadsheetReading, UnsupportedExtensionsAreRefusedBeforeParsing) {
  for (const char* path : {"/d/.xlsx", "/d/dados", "/d/dados.txt"}) {
    const AppError error = error_of([&] { read_spreadsheet(path, "a,b\n"); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, "Formato de planilha não suportado. Use XLSX, XLS, XLSB, XLSM, ODS, CSV ou TSV.");
    EXPECT_FALSE(error.suggestion.has_value());
  }
}

// ---- delimited -------------------------------------------------------------

TEST(DelimitedSheets, DelimiterIsChosenFromTheFirstLine) {
  struct Case {
    const char* bytes;
    char given;
    char chosen;
  };
  const Case cases[] = {
      {"a;b;c,d\n", ',', ';'},      {"a;b,c\n", ',', ','},         {"\"x,y,z\";b\nc;d\n", ',', ','},
      {"\na;b;c\n", ',', ','},      {"a;b\rc;d,e,f\r", ',', ','},  {"a;b;c", ',', ';'},
      {"a;b;c\n", '\t', '\t'},      {"", ',', ','},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_delimiter(c.bytes, c.given), c.chosen) << c.bytes;
}

std::vector<std::vector<std::string>> rows_of(std::string_view bytes, char delimiter = ',') {
  return read_delimited_spreadsheet(bytes, delimiter).sheets.at(0).rows;
}

TEST(DelimitedSheets, DialectReadsQuotesLineEndsAndRaggedRows) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::string bytes;
    char delimiter;
    Rows rows;
  };
  const Case cases[] = {
      {"CR LF, LF and CR", "a,b\r\nc\nd,e,f\rg", ',', {{"a", "b"}, {"c"}, {"d", "e", "f"}, {"g"}}},
      {"empty lines give no record", "\n\na\r\n\r\n\nb\n", ',', {{"a"}, {"b"}}},
      {"quoted delimiter, quote and line break", "\"a,1\",\"say \"\"hi\"\"\",\"x\ny\"\n", ',',
       {{"a,1", "say \"hi\"", "x\ny"}}},
      {"byte-order mark dropped", "\xEF\xBB\xBF" "a,b\n", ',', {{"a", "b"}}},
      {"no trimming", " a , b \n", ',', {{" a ", " b "}}},
      {"text after a closing quote kept", "\"a\"b,c\"d\"\n", ',', {{"ab", "c\"d\""}}},
      {"empty fields", ",,\n\"\"\n", ',', {{"", "", ""}, {""}}},
      {"tab file never sniffed", "a;b;c,d\te\n", '\t', {{"a;b;c,d", "e"}}},
      {"semicolons chosen", "a;b;c\n1;2,5;3\n", ',', {{"a", "b", "c"}, {"1", "2,5", "3"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_of(c.bytes, c.delimiter), c.rows) << c.what;
}

TEST(DelimitedSheets, SheetHoldsTextCellsAndCutsAtTheLimits) {
  const SpreadsheetWorkbook empty = read_delimited_spreadsheet("", ',');
  ASSERT_EQ(empty.sheets.size(), 1u);
  EXPECT_EQ(empty.sheets[0].name, "Planilha");
  EXPECT_EQ(empty.sheets[0].row_count, 0u);
  EXPECT_FALSE(empty.truncated);

  const SpreadsheetSheet values = read_delimited_spreadsheet("1,,TRUE\n2024-01-01\n", ',').sheets[0];
  EXPECT_EQ(values.cells.size(), 3u);
  EXPECT_EQ(values.cells.count("0:1"), 0u);
  EXPECT_EQ(values.cells.at("0:0").value_type, "string");
  EXPECT_EQ(values.cells.at("0:0").value, Json("1"));
  EXPECT_EQ(values.cells.at("0:2").computed_value, Json("TRUE"));
  EXPECT_EQ(values.column_count, 3u);

  struct Case {
    const char* what;
    std::size_t records;
    std::size_t wide_at;  // a record of `width` fields at this index
    std::size_t width;
    std::size_t row_count, shown_rows, column_count;
    bool truncated;
  };
  const Case cases[] = {
      {"1,000 records", 1000, 0, 1, 1000, 1000, 1, false},
      {"1,001 records", 1001, 0, 1, 1001, 1000, 1, true},
      {"101 fields among the first 1,000", 10, 3, 101, 10, 10, 101, true},
      {"150 fields after the first 1,000", 1001, 1000, 150, 1001, 1000, 150, true},
      {"100 fields", 5, 2, 100, 5, 5, 100, false},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (std::size_t i = 0; i < c.records; ++i) {
      bytes += "v";
      if (i == c.wide_at) {
        for (std::size_t f = 1; f < c.width; ++f) bytes += ",v";
      }
      bytes += "\n";
    }
    const SpreadsheetWorkbook book = read_delimited_spreadsheet(bytes, ',');
    const SpreadsheetSheet& sheet = book.sheets[0];
    EXPECT_EQ(sheet.row_count, c.row_count) << c.what;
    EXPECT_EQ(sheet.rows.size(), c.shown_rows) << c.what;
    EXPECT_EQ(sheet.column_count, c.column_count) << c.what;
    EXPECT_EQ(sheet.truncated, c.truncated) << c.what;
    EXPECT_EQ(book.truncated, c.truncated) << c.what;
    if (c.wide_at < sheet.rows.size()) EXPECT_LE(sheet.rows[c.wide_at].size(), 100u) << c.what;
  }
}

TEST(DelimitedSheets, TextThatIsNotUtf8IsRefused) {
  const AppError error = error_of([] { read_delimited_spreadsheet("nome\nS\xE3o Paulo\n", ','); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message.rfind("Não foi possível ler a planilha delimitada: ", 0), 0u) << error.message;
}

// Records past the shown rows are only stepped over; they must count, split
// and fail exactly as the records that are read in full.
TEST(DelimitedSheets, RecordsPastTheShownRowsCountAndFailAsShownOnes) {
  struct BadRecord {
    std::size_t record, line, field;  // within the tail, from 1
  };
  struct Case {
    const char* what;
    std::string tail;
    char delimiter;
    std::size_t records, widest;
    std::optional<BadRecord> bad;
  };
  const Case cases[] = {
      {"quote spanning lines", "\"a\nb,c\nd\",e\nf,g,h\n", ',', 2, 3, {}},
      {"doubled quotes around delimiters", "\"a\"\",\"\"b\",c\n", ',', 1, 2, {}},
      {"unterminated quote runs to the end", "a,\"b\nc,d\ne\n", ',', 1, 2, {}},
      {"text after a closing quote", "\"a\"b\"c,d\"e,f\n", ',', 1, 3, {}},
      {"CR LF, CR and empty lines", "a,b\r\n\r\nc\r\rd,e,f\r", ',', 3, 3, {}},
      {"CR inside quotes", "\"a\rb\",c\rd\n", ',', 2, 2, {}},
      {"byte-order mark inside the file", "\xEF\xBB\xBF" "a,b\n", ',', 1, 2, {}},
      {"ragged rows", "a\nb,c,d,e\n,\nf\n", ',', 4, 4, {}},
      {"fields across word boundaries", "abcdefg,abcdefgh,abcdefghi,0123456789abcdefghij\nx", ',', 2, 4, {}},
      {"accented text", "é,ü,\"ñ,ç\"\n", ',', 1, 3, {}},
      {"tab file", "a,b\tc;d\n\t\n", '\t', 2, 2, {}},
      {"only empty lines", "\r\n\n\r", ',', 0, 0, {}},
      {"single-byte code page", "ok\nS\xE3o,x\n", ',', 0, 0, BadRecord{2, 2, 1}},
      {"bad byte after quoted line breaks", "a,\"b\nc\n\xFF\"\n", ',', 0, 0, BadRecord{1, 3, 2}},
      {"bad byte after a record with quoted line breaks", "\"a\nb\r\nc\",d\ne,\xFF\n", ',', 0, 0, BadRecord{2, 4, 2}},
      {"sequence cut at the record's end", "a,b,\xC3\r\nz\n", ',', 0, 0, BadRecord{1, 1, 3}},
      {"sequence cut by a delimiter", "x\n\xC3,\xA9\n", ',', 0, 0, BadRecord{2, 2, 1}},
      {"cut sequence at the end of the input", "a\nb,c\xE2\x82", ',', 0, 0, BadRecord{2, 2, 2}},
  };
  // No filler: every record shown; 999: the first shown, the rest stepped
  // over; 1,000: all stepped over.
  for (const std::size_t filler : {0u, 999u, 1000u}) {
    for (const bool bom : {false, true}) {
      for (const Case& c : cases) {
        std::string bytes = bom ? "\xEF\xBB\xBF" : "";
        for (std::size_t i = 0; i < filler; ++i) bytes += "v\n";
        bytes += c.tail;
        const std::string where = std::string(c.what) + " after " + std::to_string(filler) + (bom ? " with BOM" : "");
        if (c.bad) {
          const AppError error = error_of([&] { read_delimited_spreadsheet(bytes, c.delimiter); });
          EXPECT_EQ(error.message, fmt::format("Não foi possível ler a planilha delimitada: UTF-8 inválido no registro {} "
                                               "(linha {}), campo {}",
                                               filler + c.bad->record, filler + c.bad->line, c.bad->field))
              << where;
          continue;
        }
        const SpreadsheetSheet sheet = read_delimited_spreadsheet(bytes, c.delimiter).sheets.at(0);
        EXPECT_EQ(sheet.row_count, filler + c.records) << where;
        EXPECT_EQ(sheet.column_count, std::max<std::size_t>(filler > 0 ? 1 : 0, c.widest)) << where;
        EXPECT_EQ(sheet.rows.size(), std::min<std::size_t>(filler + c.records, 1000)) << where;
        EXPECT_EQ(sheet.truncated, filler + c.records > 1000) << where;
        if (filler > 0) {
          EXPECT_EQ(sheet.rows.at(0), std::vector<std::string>{"v"}) << where;
        }
      }
    }
  }
}

// A source over `bytes` that hands out at most `piece` bytes a call.
DelimitedByteSource source_of(const std::string& bytes, std::size_t piece) {
  return [&bytes, piece, at = std::size_t{0}](char* into, std::size_t room) mutable {
    const std::size_t count = std::min({room, piece, bytes.size() - at});
    std::memcpy(into, bytes.data() + at, count);
    at += count;
    return count;
  };
}

// Read through a window that a source fills, a file gives the view, the hash
// and the errors it gives read whole, wherever the window's edges fall:
// windows of a few bytes put an edge inside every quote, doubled quote,
// CR LF and multibyte character of these files, and records and first lines
// longer than the window make it grow.
TEST(DelimitedSheets, StreamedFilesReadAsWholeOnes) {
  std::vector<std::pair<std::string, char>> files = {
      {"", ','},
      {"\xEF\xBB", ','},
      {"\xEF\xBB\xBF", ','},
      {"\xEF\xBB\xBF" "a;b;c\r\n1;2;3", ','},
      {"\"a\"\"b\",\"c\nd\"\r\n\"\"\"\",x\r\n\"open", ','},
      {"a,b\r\n\r\nc\r\rd,e,f\r", ','},
      {"\"a\rb\",c\rd\n", ','},
      {"\"a\"b\"c,d\"e,f\n", ','},
      {"a,b\tc;d\n\t\n", '\t'},
      {"é,ü,\"ñ,ç\"\nS\xE3o,x\n", ','},
      {"ok\na,b,\xC3\r\nz\n", ','},
      {"a\nb,c\xE2\x82", ','},
      // A first line without LF, its lines ended by CR alone.
      {[] {
         std::string bytes;
         for (int r = 0; r < 300; ++r) bytes += "x;y;\"q,r\"\r";
         return bytes;
       }(),
       ','},
      // A quoted field longer than every window, with quotes and line breaks.
      {[] {
         std::string bytes = "id,texto\n1,\"";
         for (int r = 0; r < 400; ++r) bytes += "linha \"\"x\"\"\n";
         return bytes + "\"\n2,fim\n";
       }(),
       ','},
  };
  // Past the shown rows: ragged records, quoted line breaks, one bad byte.
  for (const std::string& bad : {std::string(), std::string("\xFF")}) {
    std::string bytes;
    for (int r = 0; r < 1100; ++r) {
      bytes += fmt::format("{},\"q\n{}\",{}\r\n", r, r, std::string(r % 7, ','));
      if (r == 1050) bytes += "tail," + bad + "\n";
    }
    files.emplace_back(bytes, ',');
  }
  for (const auto& [bytes, delimiter] : files) {
    std::optional<std::string> whole_error;
    std::string whole;
    try {
      whole = json::write_compact(json::encode(read_delimited_spreadsheet(bytes, delimiter)));
    } catch (const AppError& error) {
      whole_error = error.message;
    }
    for (const std::size_t window : {2u, 3u, 5u, 16u, 64u, 4096u}) {
      for (const std::size_t piece : {1u, 7u, 100000u}) {
        SCOPED_TRACE(fmt::format("{} bytes, window {}, piece {}", bytes.size(), window, piece));
        try {
          const StreamedDelimitedSheet streamed =
              read_streamed_delimited_spreadsheet(source_of(bytes, piece), delimiter, window);
          EXPECT_FALSE(whole_error) << *whole_error;
          EXPECT_EQ(json::write_compact(json::encode(streamed.workbook)), whole);
          EXPECT_EQ(streamed.content_hash, text::sha256_hex(bytes));
        } catch (const AppError& error) {
          EXPECT_EQ(error.message, whole_error.value_or("(read whole without an error)"));
        }
      }
    }
  }
}

// A source that fails after a record that is not UTF-8 reports its own
// failure, as a read of the whole file would have failed before any record.
TEST(DelimitedSheets, AStreamedSourceFailsBeforeTheContent) {
  const std::string bytes = "a,b\nS\xE3o,x\n" + std::string(100'000, 'v') + "\n";
  std::size_t at = 0;
  const DelimitedByteSource failing = [&](char* into, std::size_t room) -> std::size_t {
    if (at == bytes.size()) throw file_too_large_error(bytes.size() + 1, bytes.size());
    const std::size_t count = std::min(room, bytes.size() - at);
    std::memcpy(into, bytes.data() + at, count);
    at += count;
    return count;
  };
  const AppError error = error_of([&] { (void)read_streamed_delimited_spreadsheet(failing, ',', 64); });
  EXPECT_EQ(error.kind, AppErrorKind::FileTooLarge);
}

TEST(DelimitedSheets, ReadThroughTheEntryPointIsEditableAndStamped) {
  const std::string bytes = "a;b\n1;2\n";
  const SpreadsheetWorkbook book = read_spreadsheet("/d/x.CSV", bytes);
  EXPECT_EQ(book.content_hash, text::sha256_hex(bytes));
  EXPECT_EQ(book.source_format, "csv");
  EXPECT_TRUE(book.editable);
  EXPECT_FALSE(book.read_only_reason.has_value());
  EXPECT_TRUE(book.capabilities.values);
  EXPECT_FALSE(book.capabilities.formulas);
  EXPECT_FALSE(book.capabilities.multiple_sheets);
  EXPECT_TRUE(book.capabilities.save_as_xlsx);
  ASSERT_FALSE(book.warnings.empty());
  EXPECT_EQ(book.warnings.back(), "CSV/TSV não preserva estilos, múltiplas abas, validações ou fórmulas de workbook.");
  EXPECT_EQ(book.sheets[0].rows, (std::vector<std::vector<std::string>>{{"a", "b"}, {"1", "2"}}));
  EXPECT_EQ(read_spreadsheet("/d/x.tsv", "a;b\tc\n").sheets[0].rows[0],
            (std::vector<std::string>{"a;b", "c"}));
}

// Files written by Python's csv module read back as Python reads them.
TEST(DelimitedSheets, PythonCsvFilesReadAsPythonReadsThem) {
  QV_REQUIRE_PYTHON_MODULES("csv");
  const std::string script = R"(
import csv, io, json, sys
rows = [["nome", "cidade, UF", "nota"], ["Ana \"A\"", "São Paulo", "7,5"], ["linha\nquebrada", "", "x"],
        ["só um"], ["", "", "", "quatro"]]
out = io.StringIO(newline="")
csv.writer(out, delimiter=sys.argv[1], lineterminator="\r\n").writerows(rows)
data = out.getvalue()
if sys.argv[2] == "bom":
    data = "\ufeff" + data
read = list(csv.reader(io.StringIO(data.lstrip("\ufeff"), newline=""), delimiter=sys.argv[1]))
sys.stdout.write(json.dumps({"bytes": data, "rows": read}))
)";
  for (const char* delimiter : {",", ";", "\t"}) {
    for (const char* bom : {"bom", "plain"}) {
      const Json fixture = Json::parse(test::run_python(script, {delimiter, bom}));
      const std::string bytes = fixture["bytes"].get<std::string>();
      const auto expected = fixture["rows"].get<std::vector<std::vector<std::string>>>();
      EXPECT_EQ(rows_of(bytes, delimiter[0] == '\t' ? '\t' : ','), expected) << delimiter << " " << bom;
    }
  }
}

}  // namespace
}  // namespace qv
