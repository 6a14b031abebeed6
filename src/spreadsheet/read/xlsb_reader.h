// Our reader of XLSB workbooks (BIFF12, Excel 2007 and later): the binary
// records of the ZIP package's workbook, shared strings, styles and sheet
// parts, with cell values, their number formats and formulas.
//
// Memory stays bounded whatever the package declares: inflated bytes are
// counted against the same caps as SpreadsheetML packages, sheet parts and
// shared strings are read record by record as they are inflated, only the
// cells of the asked window are kept, and of the shared strings only those
// that these cells use.
#pragma once

#include <memory>
#include <string_view>

#include "spreadsheet/model/workbook_source.h"
#include "spreadsheet/read/xlsx_reader.h"

namespace qv::spreadsheet {

// Opens the package and reads its workbook part and styles. `content` must
// outlive the result. Throws WorkbookReadError.
std::unique_ptr<WorkbookSource> open_xlsb_workbook(std::string_view content, const OoxmlLimits& limits);

}  // namespace qv::spreadsheet
