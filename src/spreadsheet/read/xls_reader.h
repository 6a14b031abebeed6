// Our reader of XLS workbooks (BIFF8, Excel 97 and later): the workbook
// stream of the compound file, its sheets, shared strings, number formats,
// cell records and formulas with their cached results.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "spreadsheet/model/workbook_source.h"

namespace qv::spreadsheet {

// Opens an XLS workbook held in a compound file: nullptr when the file has
// no "Workbook" or "Book" stream (some other kind of compound document).
// Throws WorkbookReadError for a damaged container or workbook, an
// encrypted one, or a format older than BIFF8.
std::unique_ptr<WorkbookSource> open_xls_workbook(std::string_view content);

// The same over a workbook stream already taken out of its container.
std::unique_ptr<WorkbookSource> open_biff8_stream(std::string stream);

}  // namespace qv::spreadsheet
