// Writing edited values back into a CSV or TSV file.
#pragma once

#include <string>
#include <string_view>

#include "spreadsheet/edit/edit_patches.h"

namespace qv {

// The file's bytes with the batch's cell values written in, every record
// kept (the grid's bounds do not apply). Only plain value edits of the sheet
// "Planilha" are accepted. Throws AppError.
std::string write_delimited_spreadsheet(std::string_view bytes, char delimiter, const SpreadsheetPatches& patches);

// One row as the writer puts it out: fields joined by the delimiter, quoted
// only where they hold the delimiter, a quote, CR or LF, a row of no bytes as
// "", ended by LF.
void append_delimited_row(std::string& out, const std::vector<std::string>& fields, char delimiter);

}  // namespace qv
