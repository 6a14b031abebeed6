// Our reader of OpenDocument spreadsheets (ODS): the sheets of content.xml
// with their values and formulas, streamed from the package so that neither
// the part nor the repeats it declares are ever held or expanded whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "spreadsheet/model/workbook_source.h"

namespace qv::spreadsheet {

inline constexpr std::string_view kOdsMimeType = "application/vnd.oasis.opendocument.spreadsheet";

// Opens the package and measures every sheet once. `content` must outlive
// the result; `part_limit` caps the inflated size of content.xml. Throws
// WorkbookReadError.
std::unique_ptr<WorkbookSource> open_ods_workbook(std::string_view content, std::uint64_t part_limit);

// The formula of a table:formula attribute without its namespace prefix and
// "=": "of:=SUM([.A1:.A3])" gives "SUM([.A1:.A3])".
std::string ods_formula_text(std::string_view stored);

}  // namespace qv::spreadsheet
