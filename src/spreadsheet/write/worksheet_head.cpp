#include "spreadsheet/write/worksheet_head.h"

#include <algorithm>
#include <string>

#include "spreadsheet/ooxml/spreadsheetml.h"
#include "spreadsheet/write/xlsx_dom.h"
#include "spreadsheet/write/xlsx_writer.h"

namespace qv::spreadsheet {
namespace {

// Keeps the used area up to date when a cell lands outside it.
void cover(EditedWorksheet& sheet, std::uint32_t row_index, std::uint32_t column) {
  pugi::xml_node dimension = sheet.head().child("dimension");
  if (!dimension) return;
  std::string ref = dimension.attribute("ref").value();
  const auto colon = ref.find(':');
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  if (!parse_cell_reference(ref.substr(0, colon), r1, c1)) return;
  if (colon == std::string::npos) {
    r2 = r1, c2 = c1;
  } else if (!parse_cell_reference(ref.substr(colon + 1), r2, c2)) {
    return;
  }
  const SpreadsheetRange range{std::min(r1, row_index), std::min(c1, column), std::max(r2, row_index),
                               std::max(c2, column)};
  set_attr(dimension, "ref", format_a1_range(range));
}

}  // namespace

pugi::xml_node column_record(EditedWorksheet& sheet, std::uint32_t column) {
  const auto init_col = [](pugi::xml_node col, std::uint32_t number) {
    col.append_attribute("min").set_value(number);
    col.append_attribute("max").set_value(number);
    col.append_attribute("width").set_value("8.38");
  };
  const std::uint32_t number = column + 1;
  pugi::xml_node cols = sheet.head_child("cols");
  for (pugi::xml_node col : cols.children("col")) {
    const std::uint32_t min = col.attribute("min").as_uint(), max = col.attribute("max").as_uint();
    if (number < min || number > max) {
      if (min > number) {
        pugi::xml_node added = cols.insert_child_before("col", col);
        init_col(added, number);
        return added;
      }
      continue;
    }
    if (min < number) {
      pugi::xml_node before = cols.insert_copy_before(col, col);
      set_attr(before, "max", std::to_string(number - 1));
      set_attr(col, "min", std::to_string(number));
    }
    if (max > number) {
      pugi::xml_node after = cols.insert_copy_after(col, col);
      set_attr(after, "min", std::to_string(number + 1));
      set_attr(col, "max", std::to_string(number));
    }
    return col;
  }
  pugi::xml_node added = cols.append_child("col");
  init_col(added, number);
  return added;
}

void set_cell(EditedWorksheet& sheet, const SpreadsheetPatch::SetCell& patch) {
  const auto row = static_cast<std::uint32_t>(patch.row);
  const auto column = static_cast<std::uint32_t>(patch.column);
  const pugi::xml_node col = column_record(sheet, column);
  sheet.set_cell(row, column, *patch.cell, col.attribute("style").as_ullong());
  cover(sheet, row, column);
}

}  // namespace qv::spreadsheet
