// The bytes of a new, empty workbook, for files created with the xlsx
// extension.
#pragma once

#include <string>

namespace qv {

// One empty sheet "Sheet1" (sheetId 1, A1 active) with a theme, a
// stylesheet and fixed document dates, read back once as a check. Throws
// the generic internal error (logged with what failed).
std::string create_spreadsheet_file();

}  // namespace qv
