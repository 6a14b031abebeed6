// A worksheet's share of rows or columns inserted or deleted, outside its
// cell data: the head's records and views, and the lists of ranges after
// the cell data.
#pragma once

#include <pugixml.hpp>

#include "spreadsheet/edit/xlsx_structure.h"
#include "spreadsheet/write/xlsx_worksheet.h"

namespace qv::spreadsheet {

// Column records, the used area, the views' scrolled-to and selected cells.
void shift_head(EditedWorksheet& sheet, const LineShift& shift);

// Merges, the filter, formats, validations and links; `root` as
// EditedWorksheet::after_cells hands it.
void shift_after_cells(pugi::xml_node root, const LineShift& shift);

}  // namespace qv::spreadsheet
