// The edits made in a worksheet's head: column records and the used area.
#pragma once

#include <cstdint>
#include <pugixml.hpp>

#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/write/xlsx_worksheet.h"

namespace qv::spreadsheet {

// The column record covering `column` alone, split out of a wider one or
// made with the default width.
pugi::xml_node column_record(EditedWorksheet& sheet, std::uint32_t column);

// The cell set, in the style of its column record when it is made; the used
// area grows to hold it.
void set_cell(EditedWorksheet& sheet, const SpreadsheetPatch::SetCell& patch);

}  // namespace qv::spreadsheet
