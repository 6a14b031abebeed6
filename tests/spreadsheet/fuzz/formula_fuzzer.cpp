// Arbitrary formula token streams, read as BIFF8 and as BIFF12 tokens: two
// bytes give the length of the tokens, the rest after them are the array
// constants.
#include <cstdint>
#include <string>

#include "spreadsheet/model/workbook_source.h"
#include "spreadsheet/read/formula_decompiler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t length = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  using qv::spreadsheet::FormulaBook;
  static const FormulaBook book = [] {
    FormulaBook b;
    b.sheets = {"Dados", "Minha Aba", "2024"};
    b.books.push_back({FormulaBook::BookKind::Internal, "", {}, {}});
    b.books.push_back({FormulaBook::BookKind::AddIn, "", {}, {"_xlfn.IFERROR"}});
    b.books.push_back({FormulaBook::BookKind::External, "outro.xls", {"Folha"}, {"Nome"}});
    b.spans = {{0, 0, 0}, {0, 0, 2}, {0, -1, -1}, {1, -2, -2}, {2, 0, 0}, {7, 0, 0}};
    b.names = {"Total"};
    return b;
  }();
  const std::string_view tokens = std::string_view(bytes).substr(0, length);
  const std::string_view extra = std::string_view(bytes).substr(length);
  try {
    qv::spreadsheet::decompile_biff8_formula(tokens, extra, book, {5, 3});
  } catch (const qv::spreadsheet::WorkbookReadError&) {
  }
  try {
    qv::spreadsheet::decompile_biff12_formula(tokens, extra, book, {5, 3});
  } catch (const qv::spreadsheet::WorkbookReadError&) {
  }
  return 0;
}
