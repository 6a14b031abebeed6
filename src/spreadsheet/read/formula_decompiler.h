// Turns the parsed-expression token streams of BIFF8 (XLS) and BIFF12
// (XLSB) workbooks back into formula text as a user reads it: operators with their precedence,
// functions, references, names, constants and arrays. The text has no
// leading "=".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::spreadsheet {

// The workbook-level lists that tokens refer to by index.
struct FormulaBook {
  enum class BookKind { Internal, AddIn, External };
  struct SupportingBook {
    BookKind kind = BookKind::Internal;
    std::string path;                 // External: the book's name
    std::vector<std::string> sheets;  // External: its sheet names
    std::vector<std::string> names;   // its external names (EXTERNNAME), in order
  };
  struct SheetSpan {
    std::uint32_t book = 0;  // index into `books`
    std::int32_t first = 0;  // sheet indexes; negative: deleted or none
    std::int32_t last = 0;
  };
  std::vector<std::string> sheets;    // every sheet of this workbook, in order
  std::vector<SupportingBook> books;  // SUPBOOK records, in order
  std::vector<SheetSpan> spans;       // EXTERNSHEET entries, in order
  std::vector<std::string> names;     // defined names (NAME records), in order
};

// The cell a formula belongs to; relative tokens of shared formulas are
// offsets from it.
struct FormulaCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

// Decompiles `tokens` (rgce) with `extra` (rgcb, the array constants).
// Throws WorkbookReadError for a stream that is cut short, unbalanced or
// holds a token or function it does not know.
std::string decompile_biff8_formula(std::string_view tokens, std::string_view extra, const FormulaBook& book,
                                    const FormulaCell& cell);

// The same for BIFF12 token streams (XLSB): 32-bit rows, UTF-16 strings,
// the larger sheet, and array values and cached areas in their own layout.
std::string decompile_biff12_formula(std::string_view tokens, std::string_view extra, const FormulaBook& book,
                                     const FormulaCell& cell);

// A sheet name as a formula writes it: quoted with ' when it holds anything
// but letters, digits, "_" and ".", starts with a digit or reads as a cell
// reference.
std::string quoted_sheet_name(std::string_view name);

}  // namespace qv::spreadsheet
