// The edit operations the spreadsheet editor sends back: one tagged record
// per operation ("op" names it), decoded in full before any file is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec_fwd.h"
#include "spreadsheet/model/workbook.h"

namespace qv {

struct SpreadsheetPatch {
  struct SetCell {
    std::string sheet_id;
    std::string sheet_name;
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    // Kept apart so that the other, small operations do not carry its size.
    std::unique_ptr<SpreadsheetCell> cell;
  };
  // The four structure edits share their shape; the kind tells them apart.
  struct InsertRows {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0, count = 0;
  };
  struct DeleteRows {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0, count = 0;
  };
  struct InsertColumns {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0, count = 0;
  };
  struct DeleteColumns {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0, count = 0;
  };
  struct ResizeRow {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0;
    double size = 0;
  };
  struct ResizeColumn {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0;
    double size = 0;
  };
  struct AddSheet {
    std::string sheet_id, name;
    std::uint64_t index = 0;
  };
  struct RemoveSheet {
    std::string sheet_id, sheet_name;
  };
  struct RenameSheet {
    std::string sheet_id, sheet_name, name;
  };
  struct ReorderSheet {
    std::string sheet_id, sheet_name;
    std::uint64_t index = 0;
  };
  struct Merge {
    std::string sheet_id, sheet_name;
    SpreadsheetRange range;
  };
  struct Unmerge {
    std::string sheet_id, sheet_name;
    SpreadsheetRange range;
  };
  struct Freeze {
    std::string sheet_id, sheet_name;
    std::uint64_t rows = 0, columns = 0;
  };
  struct SetFilter {
    std::string sheet_id, sheet_name;
    std::optional<SpreadsheetRange> range;
  };

  std::variant<SetCell, InsertRows, DeleteRows, InsertColumns, DeleteColumns, ResizeRow, ResizeColumn, AddSheet,
               RemoveSheet, RenameSheet, ReorderSheet, Merge, Unmerge, Freeze, SetFilter>
      value;
};

using SpreadsheetPatches = std::vector<SpreadsheetPatch>;

// The sheet name a patch carries ("" for AddSheet, which has none).
const std::string& patch_sheet_name(const SpreadsheetPatch& patch);
const std::string& patch_sheet_id(const SpreadsheetPatch& patch);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SpreadsheetPatch> : qv::json::Declared<qv::SpreadsheetPatch> {};
QV_JSON_DECLARED(qv::SpreadsheetPatch)
