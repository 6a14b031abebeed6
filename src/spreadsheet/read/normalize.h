// Loading an XLSX package, with one in-memory repair for packages that the
// reader refuses: SpreadsheetML element names written with a namespace
// prefix lose it, and chart number formats without `sourceLinked` get it.
// The repaired copy only serves the second reading; the input is never
// changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "spreadsheet/read/xlsx_reader.h"

namespace qv {

// The reader's outcome: a workbook, or the text saying why there is none.
std::variant<spreadsheet::OoxmlBook, std::string> read_xlsx_with_library(
    std::string_view bytes, const spreadsheet::OoxmlOptions& options = {});

// A workbook with at least one sheet, or the validation AppError (internal
// error when the copy cannot be written).
spreadsheet::OoxmlBook normalize_xlsx_package(std::string_view content,
                                              const spreadsheet::OoxmlOptions& options = {});

// The two rewriting rules on one part's text; nullopt when nothing changes.
std::optional<std::string> strip_spreadsheetml_prefix(std::string_view text);
std::optional<std::string> add_chart_source_linked(std::string_view text);

}  // namespace qv
