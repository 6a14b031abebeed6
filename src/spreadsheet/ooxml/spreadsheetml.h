// SpreadsheetML's own vocabulary, shared by the readers and the writer: A1
// cell references and column letters, formulas moved with their cells, the
// built-in number formats and the indexed colour palette.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::spreadsheet {

// ECMA-376 default indexed palette entry `index` as "#RRGGBB", or #000000
// outside the palette.
std::string indexed_color_text(std::uint32_t index);
// The built-in number format `id`, or nullopt.
std::optional<std::string_view> builtin_number_format(std::uint32_t id);
// The letters of a zero-based column: 0 is A, 26 is AA, 702 is AAA.
std::string column_letters(std::uint32_t column);
// A1-style reference to zero-based row and column; false when malformed or
// beyond XFD1048576.
bool parse_cell_reference(std::string_view text, std::uint32_t& row, std::uint32_t& column);
// The formula text `formula` written for the cell at (row, column) moved by
// the given offsets: relative references move, anchored ($) parts stay.
std::string translate_formula(std::string_view formula, std::int64_t row_offset, std::int64_t column_offset);

}  // namespace qv::spreadsheet
