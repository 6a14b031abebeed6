// One edit of a batch applied to the workbook being edited.
#pragma once

#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/write/edited_workbook.h"

namespace qv::spreadsheet {

// Throws the validation error a user reads for an edit that cannot apply
// (a sheet that is gone, a duplicate name, the last sheet removed).
void apply_patch(EditedWorkbook& book, const SpreadsheetPatch& patch);

}  // namespace qv::spreadsheet
