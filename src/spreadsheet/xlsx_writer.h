// Applying a batch of edits to an XLSX package. The package is worked on
// part by part: entries the batch does not touch are copied as they are
// (their compressed data included), edited parts are rewritten with every
// element and attribute we do not change kept in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "spreadsheet/edit_patches.h"

namespace qv {

// The bytes of the edited package. Throws AppError: validation for a
// package that cannot be opened and for a patch that cannot apply, the
// generic internal error when the package cannot be written.
std::string apply_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches);

// "A1:B2" with both corners always written; zero-based coordinates.
std::string format_a1_range(const SpreadsheetRange& range);
// ARGB text of a colour: leading "#" removed, ASCII letters upper-cased,
// "FF" put in front of six characters.
std::string normalize_argb_color(std::string_view color);

}  // namespace qv
