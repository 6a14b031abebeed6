// The one road by which edits reach a spreadsheet file: the hash check, the
// batch limits, the writer chosen by extension, and the read-back of what
// will be stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/model/workbook.h"

namespace qv {

inline constexpr std::size_t kMaxSpreadsheetPatches = 20'000;

struct SpreadsheetSave {
  std::string content;
  SpreadsheetWorkbook view;
};

// The conflict error unless `content` hashes (SHA-256, lower-case hex) to
// `expected_hash` exactly.
std::optional<AppError> make_spreadsheet_conflict_error(std::string_view content, std::string_view expected_hash);

// The batch's count and grid limits; throws the first refusal.
void check_spreadsheet_batch(const SpreadsheetPatches& patches);

// New content and its view; nothing is written. Throws AppError.
SpreadsheetSave save_spreadsheet_changes(std::string_view path, std::string content, std::string_view expected_hash,
                                         const SpreadsheetPatches& patches);

}  // namespace qv
