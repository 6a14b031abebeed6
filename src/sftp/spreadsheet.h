// A new blank workbook in XLSX form, for a new remote ".xlsx" file.
#pragma once

#include <string>

namespace qv {

// The bytes of a one-sheet empty workbook, read back once as a check. Throws
// the generic internal error (logged with what failed).
std::string create_spreadsheet_file();

}  // namespace qv
