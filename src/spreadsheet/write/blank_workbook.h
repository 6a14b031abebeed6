// The bytes of a new, empty workbook, for files created with the xlsx
// extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// One empty sheet "Sheet1" (sheetId 1, A1 active) with a theme, a
// stylesheet and fixed document dates, read back once as a check. Throws
// the generic internal error (logged with what failed).
std::string create_spreadsheet_file();

// What a new file named `name` starts with: a blank workbook when its
// extension is xlsx (in any case), nothing otherwise. A name that is only
// an extension (".xlsx") has none.
std::optional<std::string> blank_workbook_for(std::string_view name);

}  // namespace qv
