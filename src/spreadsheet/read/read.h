// The one reading entry point: the grid view of a spreadsheet file's bytes,
// the reader chosen by the file name's extension.
#pragma once

#include <string>
#include <string_view>

#include "spreadsheet/model/workbook.h"
#include "spreadsheet/read/delimited.h"
#include "spreadsheet/read/xlsx_reader.h"

namespace qv {

inline constexpr std::uint64_t kSpreadsheetReadLimit = 26'214'400;

// The lower-case (ASCII) extension of the last path component ("/" or "\"
// separated), or "" for none, for ".xlsx", for ".." and for one that is not
// UTF-8.
std::string spreadsheet_extension(std::string_view path);

// The view of `content` read as the format of `path`'s extension, stamped
// with the content's SHA-256, the format, editability, warnings and
// capabilities. Throws AppError.
SpreadsheetWorkbook read_spreadsheet(std::string_view path, const std::string& content);

// Whether `path` names a CSV or TSV file, which read_streamed_spreadsheet
// reads.
bool is_delimited_spreadsheet(std::string_view path);

// read_spreadsheet for a CSV or TSV file whose bytes come from `source` and
// are read in one pass without being held whole (read_streamed_delimited_
// spreadsheet), hashed by `hasher`; the same view, hash and errors. Throws
// AppError.
SpreadsheetWorkbook read_streamed_spreadsheet(std::string_view path, const DelimitedByteSource& source,
                                              DelimitedHasher& hasher);

// The grid of a workbook the XLSX reader loaded, within the grid limits;
// the workbook-level stamps are left for read_spreadsheet.
SpreadsheetWorkbook xlsx_grid_view(const spreadsheet::OoxmlBook& book);

}  // namespace qv
