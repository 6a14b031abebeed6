// The edits noted against a worksheet's cell data as a batch goes, in the
// coordinates the edits so far left, and the maps between those coordinates
// and the part as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/edit/xlsx_structure.h"
#include "spreadsheet/model/workbook.h"
#include "spreadsheet/write/worksheet_reading.h"

namespace qv::spreadsheet::worksheet_detail {

// One edit of a cell: its new content, or its text as a table header.
struct SheetEvent {
  enum class Kind { Cell, Header } kind = Kind::Cell;
  std::uint32_t time = 0;
  const SpreadsheetCell* cell = nullptr;  // Cell
  std::uint64_t column_style = 0;         // Cell: the style a cell made by it takes
  std::string name;                       // Header
};

// A cell the batch edits: where it was in the part as read (when both its
// row and column were there), where and when the first edit found it, and
// its edits.
struct SheetSlot {
  std::optional<Position> origin;
  Position created_at;
  std::uint32_t created_time = 0;
  std::vector<SheetEvent> events;
};

struct SheetRowEdit {
  std::optional<std::string> height;  // points
};

struct SheetShift {
  std::uint32_t time = 0;
  LineShift shift;
  std::string sheet_name;
};

// The plan of a batch's cell and row edits, in the coordinates the edits so
// far left.
struct EditPlan {
  // Counts the edits, so that each is known to come before or after a shift.
  std::uint32_t clock = 0;
  std::vector<SheetShift> shifts;
  std::vector<SheetSlot> slots;
  std::map<Position, std::size_t> cells;
  std::map<std::uint32_t, SheetRowEdit> rows;
  // Cells of the part as read that an edit reached before any line moved:
  // the time of the first such edit.
  std::map<Position, std::uint32_t> early_edits;
  std::vector<std::optional<std::uint32_t>> column_map;

  // Where a line of the part as read ends up; nothing when it is deleted.
  std::optional<std::uint32_t> forward(std::uint32_t at, bool rows) const;

  // forward() of a column, through a table made on first use.
  std::optional<std::uint32_t> forward_column(std::uint32_t column);

  // The line of the part as read that a line now stands for; nothing for a
  // line inserted by the batch.
  std::optional<std::uint32_t> backward(std::uint32_t at, bool rows) const;

  // The slot of the cell now at `at`, made on its first edit.
  SheetSlot& slot_at(Position at);
};

}  // namespace qv::spreadsheet::worksheet_detail
