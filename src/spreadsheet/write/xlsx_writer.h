// Applying a batch of edits to an XLSX package. The package is worked on
// part by part: entries the batch does not touch are copied as they are
// (their compressed data included), edited parts are rewritten with every
// element and attribute we do not change kept in place. Edited worksheets
// are rewritten as streams (spreadsheet/write/xlsx_worksheet.h), never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spreadsheet/edit/edit_patches.h"

namespace qv {

struct XlsxWriteOptions {
  // The size of the pieces edited worksheets are read in (tests make it
  // small, to cut records apart).
  std::size_t piece_size = 65'536;
};

// The bytes of the edited package. Throws AppError: validation for a
// package that cannot be opened and for a patch that cannot apply, the
// generic internal error when the package cannot be written.
std::string apply_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches,
                                      const XlsxWriteOptions& options = {});

// The two halves of apply_spreadsheet_patches, for a caller that runs them
// side by side: the package must load as a workbook (throws the validation
// error naming the failure to prepare it), and the edits, which work on the
// package as stored whether it loads or not (a failure of the first half is
// then the one to report).
void check_xlsx_opens_for_edit(std::string_view content);
std::string apply_checked_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches,
                                              const XlsxWriteOptions& options = {});

// "A1:B2" with both corners always written; zero-based coordinates.
std::string format_a1_range(const SpreadsheetRange& range);
// ARGB text of a colour: leading "#" removed, ASCII letters upper-cased,
// "FF" put in front of six characters.
std::string normalize_argb_color(std::string_view color);

}  // namespace qv
