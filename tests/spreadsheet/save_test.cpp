// Saving edits: the hash check, the batch limits, the format, the CSV/TSV
// writer (Python's csv module re-reads what it writes) and new workbooks.
#include "spreadsheet/edit/save.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

#include "patch_builders.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet/write/blank_workbook.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/digest.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

using P = SpreadsheetPatch;

SpreadsheetPatch value_edit(std::uint64_t row, std::uint64_t column, Json value, std::string sheet = "Planilha") {
  auto cell = std::make_unique<SpreadsheetCell>();
  cell->value = std::move(value);
  cell->value_type = "string";
  return {P::SetCell{"sheet-1", std::move(sheet), row, column, std::move(cell)}};
}

using test::batch;

constexpr const char* kSaveConflict =
    "A planilha foi alterada fora do Quorvalent. Reabra o arquivo antes de salvar para não sobrescrever mudanças "
    "recentes.";
constexpr const char* kGridLimits = "Uma das células alteradas está fora dos limites da grade editável.";
constexpr const char* kValuesOnly =
    "CSV/TSV permite salvar somente valores; estilos, fórmulas e estrutura exigem XLSX.";

std::string refusal_of(std::string_view path, const std::string& content, const std::string& hash,
                       const SpreadsheetPatches& patches) {
  try {
    save_spreadsheet_changes(path, content, hash, patches);
    return "saved";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << error.message;
    EXPECT_FALSE(error.suggestion);
    return error.message;
  }
}

TEST(SpreadsheetSave, TheHashIsCheckedBeforeAnythingElse) {
  const std::string content = "a,b\n";
  const std::string hash = text::sha256_hex(content);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(refusal_of("x.csv", content, upper, batch(value_edit(0, 0, "z"))), kSaveConflict);
  EXPECT_EQ(refusal_of("x.csv", content, hash + " ", {}), kSaveConflict);
  EXPECT_EQ(refusal_of("x.ods", content, "", batch(value_edit(5000, 0, 1))), kSaveConflict);
  EXPECT_FALSE(make_spreadsheet_conflict_error(content, hash));
}

TEST(SpreadsheetSave, BatchLimitsComeBeforeTheFormat) {
  const std::string content = "a,b\n";
  const std::string hash = text::sha256_hex(content);
  const auto lines = [](auto kind, std::uint64_t index, std::uint64_t count) {
    return SpreadsheetPatch{decltype(kind){"s", "Planilha", index, count}};
  };
  const auto resize_row = [](std::uint64_t index, double size) {
    return SpreadsheetPatch{P::ResizeRow{"s", "Planilha", index, size}};
  };
  const auto resize_column = [](std::uint64_t index, double size) {
    return SpreadsheetPatch{P::ResizeColumn{"s", "Planilha", index, size}};
  };
  struct Case {
    const char* what;
    SpreadsheetPatch patch;
    bool within;
  };
  std::vector<Case> cases;
  cases.push_back({"last editable cell", value_edit(1999, 99, 1), true});
  cases.push_back({"row 2000", value_edit(2000, 0, 1), false});
  cases.push_back({"column 100", value_edit(0, 100, 1), false});
  cases.push_back({"column insert at 500", lines(P::InsertColumns{}, 500, 1), true});
  cases.push_back({"row delete at 2000", lines(P::DeleteRows{}, 2000, 1), false});
  cases.push_back({"count 0", lines(P::InsertRows{}, 0, 0), false});
  cases.push_back({"count 1001", lines(P::DeleteColumns{}, 0, 1001), false});
  cases.push_back({"row 546 px", resize_row(1, 546), true});
  cases.push_back({"row 546.5 px", resize_row(1, 546.5), false});
  cases.push_back({"row 0 px", resize_row(1, 0), false});
  cases.push_back({"row -3 px", resize_row(1, -3), false});
  cases.push_back({"row NaN", resize_row(1, std::nan("")), false});
  cases.push_back({"column 1790 px", resize_column(99, 1790), true});
  cases.push_back({"column index 100", resize_column(100, 10), false});
  cases.push_back({"blank sheet name", SpreadsheetPatch{P::AddSheet{"n", " \t\u00a0", 0}}, false});
  cases.push_back({"padded sheet name", SpreadsheetPatch{P::AddSheet{"n", "  Nova  ", 0}}, true});
  cases.push_back({"empty sheetName", SpreadsheetPatch{P::Freeze{"sheet-1", "", 1, 1}}, false});
  cases.push_back({"spaces as sheetName", SpreadsheetPatch{P::Freeze{"sheet-1", "  ", 1, 1}}, true});
  for (Case& c : cases) {
    // A read-only format shows whether the batch got past the limits.
    const std::string message = refusal_of("x.ods", content, hash, batch(value_edit(0, 0, 1), std::move(c.patch)));
    EXPECT_EQ(
        message,
        c.within ? "Este formato pode ser visualizado, mas não possui gravação segura. Edite em XLSX, XLSM, CSV ou TSV."
                 : kGridLimits)
        << c.what;
  }
  EXPECT_EQ(refusal_of("x.xls", content, hash, {}), "Não há células alteradas para salvar.");
  SpreadsheetPatches many;
  for (int i = 0; i < 20001; ++i) many.push_back(value_edit(0, 0, i));
  EXPECT_EQ(refusal_of("x.csv", content, hash, many), "Há alterações demais para salvar de uma vez.");
  many.pop_back();
  EXPECT_EQ(refusal_of("x.csv", content, hash, many), "saved");
  for (const char* path : {"x.xlsm", "x.xlsb", "x.xls", "x.ods", "semextensao"}) {
    EXPECT_EQ(refusal_of(path, content, hash, batch(value_edit(0, 0, 1))),
              "Este formato pode ser visualizado, mas não possui gravação segura. Edite em XLSX, XLSM, CSV ou TSV.")
        << path;
  }
}

// Python's csv module reading the bytes back with the delimiter.
Json python_rows(const std::string& bytes, char delimiter) {
  test::TempDir dir;
  const auto path = dir.path() / "saved.txt";
  std::ofstream(path, std::ios::binary) << bytes;
  return Json::parse(test::run_python(R"PY(
import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    print(json.dumps(list(csv.reader(f, delimiter=sys.argv[2]))))
)PY",
                                      {path.string(), std::string(1, delimiter)}));
}

TEST(DelimitedWriting, SavedFilesReadBackInPythonsCsv) {
  QV_REQUIRE_PYTHON_MODULES("csv");
  struct Case {
    const char* what;
    std::string path;
    std::string content;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, Json>> edits;
    std::string expected_bytes;
    char delimiter;
  };
  const std::vector<Case> cases = {
      {"semicolons kept", "a.csv", "a;b;c\n1;2;3\n", {{1, 1, "x,y"}}, "a;b;c\n1;x,y;3\n", ';'},
      {"values by JSON kind",
       "a.csv",
       "\xEF\xBB\xBFh1,h2\r\nv,w\r\n\r\nlast,row",
       {{0, 0, 3}, {0, 1, true}, {1, 0, nullptr}, {1, 1, "com,vírgula"}, {2, 0, Json::array({1, 2})}},
       "3,true\n,\"com,vírgula\"\n\"[1,2]\",row\n",
       ','},
      {"line break and quotes",
       "a.csv",
       "a\n",
       {{0, 0, "linha 1\nlinha \"2\""}},
       "\"linha 1\nlinha \"\"2\"\"\"\n",
       ','},
      {"lengthened row, others ragged", "a.csv", "a,b\nc\nd,e\n", {{0, 4, "z"}}, "a,b,,,z\nc\nd,e\n", ','},
      {"an emptied only field", "a.csv", "só\nx\n", {{0, 0, ""}}, "\"\"\nx\n", ','},
      {"later edit wins", "a.csv", "a\n", {{0, 0, "1"}, {0, 0, "2"}}, "2\n", ','},
      {"TSV is never sniffed", "a.tsv", "a;b;c\t1\n", {{0, 1, "x\ty"}}, "a;b;c\t\"x\ty\"\n", '\t'},
  };
  for (const Case& c : cases) {
    SpreadsheetPatches patches;
    for (const auto& [row, column, value] : c.edits) patches.push_back(value_edit(row, column, value));
    const SpreadsheetSave saved = save_spreadsheet_changes(c.path, c.content, text::sha256_hex(c.content), patches);
    EXPECT_EQ(saved.content, c.expected_bytes) << c.what;
    EXPECT_EQ(saved.view.content_hash, text::sha256_hex(saved.content)) << c.what;
    // What Python reads is what our reader shows.
    const Json rows = python_rows(saved.content, c.delimiter);
    EXPECT_EQ(rows, Json(saved.view.sheets[0].rows)) << c.what;
  }
}

TEST(DelimitedWriting, RefusalsLeaveNoBytes) {
  const std::string content = "a,b\nc,d\n";
  const std::string hash = text::sha256_hex(content);
  auto with_formula = value_edit(0, 0, 1);
  std::get<P::SetCell>(with_formula.value).cell->formula = "=1";
  auto with_style = value_edit(0, 0, 1);
  std::get<P::SetCell>(with_style.value).cell->style = SpreadsheetCellStyle{};
  struct Case {
    const char* what;
    SpreadsheetPatch patch;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"another sheet name", value_edit(0, 0, 1, "Planilha1"), kValuesOnly});
  cases.push_back({"structure", SpreadsheetPatch{P::InsertRows{"sheet-1", "Planilha", 0, 1}}, kValuesOnly});
  cases.push_back({"a formula", std::move(with_formula), kValuesOnly});
  cases.push_back({"a style", std::move(with_style), kValuesOnly});
  cases.push_back({"a row past the end", value_edit(2, 0, 1), "A linha editada não existe mais na planilha."});
  for (Case& c : cases) EXPECT_EQ(refusal_of("x.csv", content, hash, batch(std::move(c.patch))), c.message) << c.what;
  const std::string latin1 = "caf\xE9\n";
  EXPECT_EQ(refusal_of("x.csv", latin1, text::sha256_hex(latin1), batch(value_edit(0, 0, 1)))
                .rfind("Não foi possível editar a planilha delimitada: ", 0),
            0u);
}

// The DOS time and date words of every entry in the central directory.
std::vector<std::pair<std::uint16_t, std::uint16_t>> central_entry_stamps(const std::string& bytes) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      static_cast<unsigned char>(bytes.at(at + 1)) << 8);
  };
  const auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16; };
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return {};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> stamps;
  std::size_t at = u32(end + 16);
  for (std::uint16_t i = 0; i < u16(end + 10); ++i) {
    if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return {};
    stamps.emplace_back(u16(at + 12), u16(at + 14));
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return stamps;
}

TEST(BlankWorkbook, OpensAsOneEmptyEditableSheet) {
  const std::string bytes = create_spreadsheet_file();
  EXPECT_EQ(bytes, create_spreadsheet_file()) << "the bytes do not depend on the time";
  // Two calls may fall on either side of a 2-second step of the entries'
  // clock, so the time each entry carries is checked too: 1980-01-01 00:00.
  const auto stamps = central_entry_stamps(bytes);
  ASSERT_FALSE(stamps.empty());
  for (const auto& [time, date] : stamps) {
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(date, (1u << 5) | 1u);
  }
  const SpreadsheetWorkbook view = read_spreadsheet("novo.xlsx", bytes);
  ASSERT_EQ(view.sheets.size(), 1u);
  EXPECT_EQ(view.sheets[0].name, "Sheet1");
  EXPECT_EQ(view.sheets[0].id, "sheet-1");
  EXPECT_TRUE(view.sheets[0].cells.empty());
  EXPECT_TRUE(view.editable);
  const zip::Archive archive(bytes);
  std::set<std::string> names;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) names.insert(archive.entry(i).name);
  for (const char* part : {"xl/theme/theme1.xml", "xl/styles.xml", "docProps/core.xml"})
    EXPECT_TRUE(names.count(part)) << part;
}

TEST(BlankWorkbook, OpenpyxlSeesSheet1WithFixedDates) {
  QV_REQUIRE_PYTHON_MODULES("openpyxl");
  test::TempDir dir;
  const auto path = dir.path() / "novo.xlsx";
  std::ofstream(path, std::ios::binary) << create_spreadsheet_file();
  const Json seen = Json::parse(test::run_python(R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
print(json.dumps({"names": wb.sheetnames, "max": [ws.max_row, ws.max_column], "value": ws["A1"].value,
                  "created": wb.properties.created.isoformat(), "modified": wb.properties.modified.isoformat()}))
)PY",
                                                 {path.string()}));
  EXPECT_EQ(seen["names"], Json::array({"Sheet1"}));
  EXPECT_EQ(seen["value"], nullptr);
  EXPECT_EQ(seen["created"], "2006-09-16T00:00:00");
  EXPECT_EQ(seen["modified"], "2006-09-16T00:00:00");
}

}  // namespace
}  // namespace qv
