// One cell's edit on its element (pugixml): its value or formula and its
// style, with the workbook's style records the style needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/write/xlsx_dom.h"

namespace qv::spreadsheet {

// The workbook's style records (styles.xml): identical cell formats are
// reused; fonts, fills, borders and custom number formats (ids from 164)
// are added as needed.
class StyleBook {
 public:
  explicit StyleBook(pugi::xml_node style_sheet);
  ~StyleBook();
  StyleBook(const StyleBook&) = delete;
  StyleBook& operator=(const StyleBook&) = delete;

  // The cell format that is format `xf` with the style's fields applied.
  std::uint64_t apply(std::uint64_t xf, const SpreadsheetCellStyle& style);

 private:
  struct Records;
  std::unique_ptr<Records> records_;
};

// What a cell edit looks up in the workbook, on first need.
struct CellEditContext {
  std::function<StyleBook&()> styles;
  std::function<std::string(std::uint64_t)> shared_string;
};

// A SetCell on the cell element `c`. `made`: the cell did not exist before
// this edit; it then takes `made_style` first (0: none).
void edit_cell(pugi::xml_node c, const SpreadsheetCell& cell, bool made, std::uint64_t made_style,
               CellEditContext& context);

// The header cell of a table column added by an insertion: it holds `name`.
void set_header_cell(pugi::xml_node c, const std::string& name);

// The text of a string item (a shared string or an inline string): its
// runs, without phonetic readings.
std::string run_text(const pugi::xml_node& item);

std::string number_text(double value);

}  // namespace qv::spreadsheet
