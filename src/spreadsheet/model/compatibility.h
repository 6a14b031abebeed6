// The compatibility reading: values and formulas only, positions relative to
// each sheet's used range, no styles or layout. Serves the formats the
// editor shows but does not save in their own form, and XLSX packages that
// the full reading refused. The format is recognised from the content: XLS,
// SpreadsheetML packages (XLSX, XLSM) and OpenDocument spreadsheets (ODS).
#pragma once

#include <string_view>

#include "spreadsheet/model/workbook.h"
#include "spreadsheet/read/xlsx_reader.h"

namespace qv {

// Throws the validation AppError "Não foi possível ler a planilha: {}"
// ("Cannot detect file format" for content in no known format), or the
// sheet's own failure.
SpreadsheetWorkbook read_compatibility_workbook(std::string_view content,
                                                const spreadsheet::OoxmlLimits& limits = {});

}  // namespace qv
