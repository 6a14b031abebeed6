// Edit batches for the saving tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "spreadsheet/edit/edit_patches.h"

namespace qv::test {

template <class... T>
SpreadsheetPatches batch(T&&... patches) {
  SpreadsheetPatches out;
  (out.push_back(std::forward<T>(patches)), ...);
  return out;
}

// A SetCell of `value` (or of `formula`) with `style`.
inline SpreadsheetPatch cell_patch(std::string sheet, std::uint64_t row, std::uint64_t column, Json value,
                                   std::optional<std::string> formula = std::nullopt,
                                   std::optional<SpreadsheetCellStyle> style = std::nullopt,
                                   std::string sheet_id = "none") {
  auto cell = std::make_unique<SpreadsheetCell>();
  cell->value = std::move(value);
  cell->value_type = "string";
  cell->formula = std::move(formula);
  cell->style = std::move(style);
  return {SpreadsheetPatch::SetCell{std::move(sheet_id), std::move(sheet), row, column, std::move(cell)}};
}

}  // namespace qv::test
