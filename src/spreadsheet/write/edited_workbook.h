// The workbook of a package being edited: its sheets, their worksheet parts
// as they are edited, the styles and shared strings cell edits need, and the
// parts that follow sheet operations (relationships, content types, scoped
// names, book views, document properties, tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/edit/xlsx_cell_edit.h"
#include "spreadsheet/edit/xlsx_structure.h"
#include "spreadsheet/ooxml/package.h"
#include "spreadsheet/ooxml/relationships.h"
#include "spreadsheet/write/xlsx_worksheet.h"

namespace qv::spreadsheet {

class EditedWorkbook {
 public:
  explicit EditedWorkbook(EditedPackage& package);

  std::map<std::string, std::string>& ids();

  std::vector<pugi::xml_node> sheet_nodes() const;

  pugi::xml_node find(std::string_view name) const;

  std::string resolve_name(const SpreadsheetPatch& patch) const;

  static std::string relationship_id(const pugi::xml_node& sheet);

  // The worksheet part behind a <sheet>, or "" for a sheet of another kind.
  std::string part_of(const pugi::xml_node& sheet);

  EditedWorksheet& worksheet(const pugi::xml_node& sheet);

  // The edited worksheets written as streams, before the package: their cell
  // edits settle the styles they use.
  void write_worksheets();

  StyleBook& styles();

  void add_sheet(const std::string& name, std::uint64_t index);

  void rename_sheet(pugi::xml_node sheet, const std::string& name);

  void remove_sheet(pugi::xml_node sheet);

  void move_sheet(pugi::xml_node sheet, std::uint64_t index);

  std::size_t position_of(const pugi::xml_node& sheet) const;

  // The calculation chain lists formula cells by sheet and position; after
  // edits it may name cells that no longer hold formulas, which spreadsheet
  // programs treat as damage. They rebuild it when it is missing.
  void drop_calculation_chain();

  // The document properties list the sheets' names under one heading;
  // after sheet operations the list is written again. A list that also
  // names other things (print areas, named ranges) is left as it is.
  void update_titles();

  // Rows or columns inserted or deleted in one worksheet: everything that
  // names its cells moves with them (cells, row and column records, merges,
  // filters, formats, validations, links, views, tables and the references
  // of its own formulas). Other sheets are not touched.
  void shift_lines(const pugi::xml_node& sheet, const LineShift& shift);

 private:
  // The sheet's tables, found through its relationships, follow the shift;
  // a table whose cells are all gone goes with them.
  void shift_tables(EditedWorksheet& ws, const std::string& sheet_part, const LineShift& shift);

  static void remove_table_part(pugi::xml_node root, const std::string& id);

  // A table's list of columns follows columns inserted into or deleted from
  // its area: a new column gets a name no other column has, written in its
  // header cell as programs expect.
  static void shift_table_columns(EditedWorksheet& ws, pugi::xml_node table, const LineShift& shift);

  std::string shared_string(std::uint64_t index);

  EditedPackage& package_;
  EditedRelationships root_rels_;
  std::optional<EditedRelationships> rels_;
  std::string part_;
  pugi::xml_node root_;
  pugi::xml_node sheets_;
  std::map<std::string, std::string> ids_;
  // By part name, so that they are written in one order.
  std::map<std::string, std::unique_ptr<EditedWorksheet>> worksheets_;
  std::unique_ptr<StyleBook> styles_;
  bool shared_loaded_ = false;
  std::vector<std::string> shared_;
  std::uint64_t high_sheet_id_ = 0;
  std::size_t original_sheet_count_ = 0;
  bool sheets_changed_ = false;
};

}  // namespace qv::spreadsheet
