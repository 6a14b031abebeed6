// Moving a worksheet's coordinates when rows or columns are inserted or
// deleted: cell positions, ranges and the A1 references inside formulas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::spreadsheet {

// Rows or columns [index, index + count) inserted before `index` or deleted;
// zero-based.
struct LineShift {
  bool rows = true;
  bool insert = true;
  std::uint32_t index = 0;
  std::uint32_t count = 0;

  // Where one coordinate of that axis goes; nothing when it is deleted.
  std::optional<std::uint32_t> map(std::uint32_t at) const;
  // A span [first, last] of that axis; nothing when all of it is deleted.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> map_span(std::uint32_t first, std::uint32_t last) const;
};

// The A1 range text ("B2", "B2:C4", "A:C", "2:5") moved; nothing when all
// of it is deleted. Text that is no range comes back unchanged.
std::optional<std::string> shift_range_text(std::string_view text, const LineShift& shift);

// The formula with its references to its own sheet moved: unqualified
// references and those qualified with `sheet_name`; references to other
// sheets are left alone. A reference whose cells are all deleted becomes
// #REF!. Texts in quotes are not touched.
std::string shift_formula(std::string_view formula, std::string_view sheet_name, const LineShift& shift);

}  // namespace qv::spreadsheet
