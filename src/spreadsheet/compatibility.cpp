#include "spreadsheet/compatibility.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "errors/app_error.h"
#include "text/float_digits.h"

namespace qv {
namespace {

using spreadsheet::OoxmlCell;
using spreadsheet::OoxmlError;
using spreadsheet::OoxmlPackage;
using spreadsheet::OoxmlSheet;
using spreadsheet::OoxmlValueKind;
using spreadsheet::OoxmlWindow;

constexpr std::size_t kMaxSheets = 20;
constexpr std::uint64_t kCellBudget = 100'000;
constexpr std::uint32_t kShownColumns = 100;
constexpr std::uint32_t kShownRows = 2000;

AppError validation(const std::string& message) { return new_app_error(AppErrorKind::Validation, message); }

std::string error_text(std::string_view stored) {
  // The stored code of "data still being fetched" is shown as Excel shows it.
  if (stored == "#GETTING_DATA") return "#DATA!";
  return std::string(stored);
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return text::plain_decimal(value);
}

// The record and display text of a value; false for an empty value.
bool convert(const OoxmlCell& cell, std::string& text, SpreadsheetCell& out) {
  switch (cell.kind) {
    case OoxmlValueKind::Number:
      text = number_text(cell.number);
      out.value_type = "number";
      out.value = std::isfinite(cell.number) ? Json(cell.number) : Json(nullptr);
      break;
    case OoxmlValueKind::String:
      text = cell.text;
      out.value_type = "string";
      out.value = text;
      break;
    case OoxmlValueKind::Boolean: {
      const bool value = cell.text == "1" || cell.text == "true" || cell.text == "TRUE";
      text = value ? "true" : "false";
      out.value_type = "boolean";
      out.value = value;
      break;
    }
    case OoxmlValueKind::Date:
      text = cell.text;
      out.value_type = "date";
      out.value = text;
      break;
    case OoxmlValueKind::Error:
      text = error_text(cell.text);
      out.value_type = "error";
      out.value = text;
      break;
    case OoxmlValueKind::Empty:
      text.clear();
      out.value_type = "empty";
      out.value = nullptr;
      out.computed_value = nullptr;
      return false;
  }
  out.computed_value = out.value;
  return true;
}

std::unique_ptr<OoxmlPackage> open_workbook(std::string_view content, const spreadsheet::OoxmlLimits& limits) {
  spreadsheet::OoxmlOptions options;
  options.full = false;
  options.limits = limits;
  try {
    return std::make_unique<OoxmlPackage>(content, options);
  } catch (const std::exception&) {
    // Legacy XLS, XLSB and ODS content is not read yet: like content in no
    // format at all, it fits none of the readers.
    throw validation("Não foi possível ler a planilha: Cannot detect file format");
  }
}

}  // namespace

SpreadsheetWorkbook read_compatibility_workbook(std::string_view content, const spreadsheet::OoxmlLimits& limits) {
  const auto package = open_workbook(content, limits);
  const std::vector<std::string> names = package->sheet_names();
  SpreadsheetWorkbook workbook;
  workbook.truncated = names.size() > kMaxSheets;
  std::uint64_t budget = kCellBudget;
  for (std::size_t n = 0; n < names.size() && n < kMaxSheets; ++n) {
    if (budget == 0) {
      workbook.truncated = true;
      break;
    }
    const std::string& name = names[n];
    OoxmlSheet source;
    try {
      // The first pass keeps the top-left rectangle; a used range that
      // starts elsewhere is read again from its own corner.
      source = package->read_sheet(n, OoxmlWindow{0, 0, kShownRows, kShownColumns});
      if (source.has_values && (source.value_first_row != 0 || source.value_first_column != 0)) {
        source = package->read_sheet(
            n, OoxmlWindow{source.value_first_row, source.value_first_column, kShownRows, kShownColumns});
      }
    } catch (const OoxmlError& failure) {
      throw validation(fmt::format("Não foi possível ler as fórmulas da aba “{}”: {}", name, failure.what()));
    }
    try {
      package->resolve_shared_strings({&source});
    } catch (const OoxmlError& failure) {
      throw validation(fmt::format("Não foi possível ler a aba “{}”: {}", name, failure.what()));
    }
    SpreadsheetSheet sheet;
    sheet.id = fmt::format("sheet-{}", n + 1);
    sheet.name = name;
    sheet.order = n;
    const std::uint64_t height = source.has_values ? source.value_last_row - source.value_first_row + 1 : 0;
    const std::uint64_t width = source.has_values ? source.value_last_column - source.value_first_column + 1 : 0;
    const std::uint64_t columns = std::min<std::uint64_t>(width, kShownColumns);
    const std::uint64_t rows = width == 0 ? std::min<std::uint64_t>(height, kShownRows)
                                          : std::min<std::uint64_t>({height, kShownRows, budget / columns});
    sheet.rows.assign(rows, std::vector<std::string>(columns));
    for (const OoxmlCell& cell : source.cells) {
      if (!source.has_values || cell.row < source.value_first_row || cell.column < source.value_first_column) continue;
      const std::uint64_t r = cell.row - source.value_first_row;
      const std::uint64_t c = cell.column - source.value_first_column;
      if (r >= rows || c >= columns) continue;
      SpreadsheetCell out;
      const bool has_value = convert(cell, sheet.rows[r][c], out);
      const bool has_formula = cell.formula && !cell.formula->empty();
      if (!has_value && !has_formula) continue;
      if (has_formula) out.formula = "=" + *cell.formula;
      sheet.cells.insert_or_assign(spreadsheet_cell_key(r, c), std::move(out));
    }
    sheet.row_count = height;
    sheet.column_count = width;
    const std::uint64_t spent = rows * columns;
    budget = spent >= budget ? 0 : budget - spent;
    sheet.truncated = height > rows || width > columns;
    if (sheet.truncated) workbook.truncated = true;
    workbook.sheets.push_back(std::move(sheet));
  }
  return workbook;
}

}  // namespace qv
