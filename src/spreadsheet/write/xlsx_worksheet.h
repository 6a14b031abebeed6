// A worksheet part being edited. Its cell data is never held: edits are
// noted against it as the batch goes, and the part is rewritten as a stream
// when the package is written, the changed cells and moved references
// written as the rows pass and every other row copied as it is. Once nothing
// is left to change, the rest of the part keeps its compressed data.
//
// The children before the cell data (dimension, views, column records) are
// read at once and held as DOM, since edits read and change them in batch
// order; those after it (merges, filters, formats, validations, links,
// tables) are changed by the edits noted for them, in batch order, when the
// stream reaches them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/edit/xlsx_cell_edit.h"
#include "spreadsheet/edit/xlsx_structure.h"
#include "spreadsheet/write/xlsx_dom.h"
#include "zip/entry_rewrite.h"

namespace qv::spreadsheet {

class EditedWorksheet {
 public:
  // Reads `source` up to its cell data. `part`: the part's name, for
  // messages; `fresh`: the part was made in this batch and is written even
  // when unchanged. Throws XmlError (malformed or refused XML), zip errors
  // and OoxmlError.
  EditedWorksheet(std::unique_ptr<zip::EntryRewrite> source, std::string part, bool fresh);
  ~EditedWorksheet();
  EditedWorksheet(const EditedWorksheet&) = delete;
  EditedWorksheet& operator=(const EditedWorksheet&) = delete;

  // The worksheet element with its children up to the cell data, which
  // stands in it as an empty sheetData (with all children, for a part that
  // had no cell data).
  pugi::xml_node head();
  // The head's child `name`, made where the order puts it when missing.
  pugi::xml_node head_child(const char* name);

  // A change to the children after the cell data, made when the stream
  // reaches them: `change` gets a worksheet element holding an empty
  // sheetData followed by the children after the cell data (for a part
  // without cell data: the head, once the head's edits are done).
  void after_cells(std::function<void(pugi::xml_node)> change);

  // Edits of the cell data, in batch order; coordinates zero-based, as they
  // stand after the edits before. `column_style`: the style of the column
  // record, which a cell made by this edit takes when its row has none.
  void set_cell(std::uint32_t row, std::uint32_t column, const SpreadsheetCell& cell, std::uint64_t column_style);
  void set_header(std::uint32_t row, std::uint32_t column, std::string name);
  void set_row_height(std::uint32_t row, std::string points);
  // Rows or columns inserted or deleted: cells, row records and the
  // references of the sheet's own formulas (`sheet_name`) move.
  void shift(const LineShift& shift, std::string sheet_name);

  // The part's new content; nothing when the batch left it as it was.
  // Throws what reading throws, for damage found in the rest of the part.
  std::optional<zip::DeflatedEntry> write(CellEditContext& context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::spreadsheet
