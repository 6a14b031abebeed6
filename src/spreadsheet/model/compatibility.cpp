#include "spreadsheet/model/compatibility.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "errors/app_error.h"
#include "spreadsheet/model/workbook_source.h"
#include "spreadsheet/read/compound_file.h"
#include "spreadsheet/read/ods_reader.h"
#include "spreadsheet/read/xls_reader.h"
#include "spreadsheet/read/xlsb_reader.h"
#include "text/float_digits.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

using spreadsheet::kShownColumns;
using spreadsheet::kShownRows;
using spreadsheet::OoxmlCell;
using spreadsheet::OoxmlError;
using spreadsheet::OoxmlPackage;
using spreadsheet::OoxmlSheet;
using spreadsheet::OoxmlValueKind;
using spreadsheet::OoxmlWindow;
using spreadsheet::SourceCell;
using spreadsheet::SourceSheet;
using spreadsheet::SourceValueKind;
using spreadsheet::ViewBudget;
using spreadsheet::WorkbookReadError;
using spreadsheet::WorkbookSource;

constexpr std::size_t kMaxSheets = 20;
// Marks a position whose record is followed by an entry without one.
constexpr std::uint32_t kBlanked = 1u << 31;
constexpr std::string_view kUndetected = "Cannot detect file format";

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return text::plain_decimal(value);
}

// The record and display text of a value; false for an empty value.
// The cell's text moves into the grid.
bool convert(SourceCell& cell, std::string& text, SpreadsheetCell& out) {
  switch (cell.kind) {
    case SourceValueKind::Integer:
      text = std::to_string(cell.integer);
      out.value_type = "number";
      out.value = cell.integer;
      break;
    case SourceValueKind::Float:
      text = number_text(cell.number);
      out.value_type = "number";
      out.value = std::isfinite(cell.number) ? Json(cell.number) : Json(nullptr);
      break;
    case SourceValueKind::Text:
      text = std::move(cell.text);
      out.value_type = "string";
      out.value = text;
      break;
    case SourceValueKind::Boolean:
      text = cell.boolean ? "true" : "false";
      out.value_type = "boolean";
      out.value = cell.boolean;
      break;
    case SourceValueKind::DateTime:
      text = number_text(cell.number);
      out.value_type = "date";
      out.value = text;
      break;
    case SourceValueKind::IsoDateTime:
    case SourceValueKind::IsoDuration:
      text = std::move(cell.text);
      out.value_type = "date";
      out.value = text;
      break;
    case SourceValueKind::Error:
      text = std::move(cell.text);
      out.value_type = "error";
      out.value = text;
      break;
    case SourceValueKind::Empty:
      text.clear();
      out.value_type = "empty";
      out.value = nullptr;
      out.computed_value = nullptr;
      return false;
  }
  out.computed_value = out.value;
  return true;
}

// SpreadsheetML packages through the package reader, in the terms every
// other format answers in.
class OoxmlSource : public WorkbookSource {
 public:
  OoxmlSource(std::string_view content, const spreadsheet::OoxmlOptions& options) : package_(content, options) {}

  std::vector<std::string> sheet_names() const override { return package_.sheet_names(); }

  SourceSheet read_sheet(std::size_t index, ViewBudget& budget) override {
    OoxmlSheet source;
    try {
      // The first pass keeps the top-left rectangle; a used range that
      // starts elsewhere is read again from its own corner.
      source = package_.read_sheet(index, OoxmlWindow{0, 0, kShownRows, kShownColumns});
      if (source.has_values && (source.value_first_row != 0 || source.value_first_column != 0)) {
        source = package_.read_sheet(
            index, OoxmlWindow{source.value_first_row, source.value_first_column, kShownRows, kShownColumns});
      }
    } catch (const OoxmlError& failure) {
      throw WorkbookReadError(failure.what());
    }
    SourceSheet sheet;
    sheet.has_values = source.has_values;
    sheet.first_row = source.value_first_row;
    sheet.first_column = source.value_first_column;
    sheet.last_row = source.value_last_row;
    sheet.last_column = source.value_last_column;
    if (!sheet.has_values) return sheet;
    // Only the cells shown take their shared strings and formulas.
    const spreadsheet::ShownArea shown =
        budget.shown(std::uint64_t{sheet.last_row} - sheet.first_row + 1,
                     std::uint64_t{sheet.last_column} - sheet.first_column + 1);
    std::erase_if(source.cells, [&](const OoxmlCell& cell) {
      return cell.row < sheet.first_row || cell.column < sheet.first_column ||
             cell.row - sheet.first_row >= shown.rows || cell.column - sheet.first_column >= shown.columns;
    });
    for (const OoxmlCell& cell : source.cells) {
      budget.spend_text((cell.formula ? cell.formula->size() : 0) + (cell.shared_string ? 0 : cell.text.size()));
    }
    spreadsheet::resolve_shared_formulas(source, &budget);
    try {
      package_.resolve_shared_strings({&source}, &budget);
    } catch (const OoxmlError& failure) {
      throw spreadsheet::SheetValuesError(failure.what());
    }
    sheet.cells.reserve(source.cells.size());
    for (OoxmlCell& cell : source.cells) {
      SourceCell out;
      out.row = cell.row;
      out.column = cell.column;
      out.formula = cell.formula.value_or(std::string());
      switch (cell.kind) {
        case OoxmlValueKind::Number:
          out.kind = SourceValueKind::Float;
          out.number = cell.number;
          break;
        case OoxmlValueKind::String:
          out.kind = SourceValueKind::Text;
          out.text = std::move(cell.text);
          break;
        case OoxmlValueKind::Boolean:
          out.kind = SourceValueKind::Boolean;
          out.boolean = cell.text == "1" || cell.text == "true" || cell.text == "TRUE";
          break;
        case OoxmlValueKind::Date:
          out.kind = SourceValueKind::IsoDateTime;
          out.text = std::move(cell.text);
          break;
        case OoxmlValueKind::Error: {
          // The stored code of "data still being fetched" is shown as Excel
          // shows it; any other code as stored.
          const std::string_view shown = spreadsheet::error_display_text(cell.text);
          out.kind = SourceValueKind::Error;
          out.text = shown.empty() ? std::move(cell.text) : std::string(shown);
          break;
        }
        case OoxmlValueKind::Empty:
          break;
      }
      sheet.cells.push_back(std::move(out));
    }
    return sheet;
  }

 private:
  OoxmlPackage package_;
};

bool starts_with(std::string_view content, std::string_view prefix) {
  return content.substr(0, prefix.size()) == prefix;
}

// The entry `name` of a ZIP archive, or nullopt when there is none.
std::optional<std::uint64_t> find_entry(const zip::Archive& archive, std::string_view name) {
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (archive.entry(i).name == name) return i;
  }
  return std::nullopt;
}

// Recognises the format from the content, in this order: XLS, SpreadsheetML,
// XLSB, OpenDocument; the first that opens reads the workbook.
std::unique_ptr<WorkbookSource> open_workbook(std::string_view content, const spreadsheet::OoxmlLimits& limits) {
  try {
    if (spreadsheet::is_compound_file(content)) {
      if (auto xls = spreadsheet::open_xls_workbook(content)) return xls;
    }
    spreadsheet::OoxmlOptions options;
    options.full = false;
    options.limits = limits;
    try {
      return std::make_unique<OoxmlSource>(content, options);
    } catch (const std::exception&) {
      // Not a SpreadsheetML package: the other ZIP formats are tried next.
    }
    if (!starts_with(content, std::string_view("PK\x03\x04", 4))) throw WorkbookReadError(std::string(kUndetected));
    std::optional<zip::Archive> archive;
    try {
      archive.emplace(content);
    } catch (const zip::ZipError&) {
      throw WorkbookReadError(std::string(kUndetected));
    }
    if (find_entry(*archive, "xl/workbook.bin")) return spreadsheet::open_xlsb_workbook(content, limits);
    if (const auto mimetype = find_entry(*archive, "mimetype")) {
      std::string type;
      try {
        type = archive->read_entry(*mimetype, 256);
      } catch (const std::exception&) {
      }
      if (type == spreadsheet::kOdsMimeType) return spreadsheet::open_ods_workbook(content, limits.streamed_part_bytes);
    }
    throw WorkbookReadError(std::string(kUndetected));
  } catch (const WorkbookReadError& failure) {
    throw validation_error(fmt::format("Não foi possível ler a planilha: {}", failure.what()));
  }
}

}  // namespace

SpreadsheetWorkbook read_compatibility_workbook(std::string_view content, const spreadsheet::OoxmlLimits& limits) {
  const auto source = open_workbook(content, limits);
  const std::vector<std::string> names = source->sheet_names();
  SpreadsheetWorkbook workbook;
  workbook.truncated = names.size() > kMaxSheets;
  ViewBudget budget;
  for (std::size_t n = 0; n < names.size() && n < kMaxSheets; ++n) {
    if (budget.cells() == 0) {
      workbook.truncated = true;
      break;
    }
    const std::string& name = names[n];
    SourceSheet source_sheet;
    try {
      source_sheet = source->read_sheet(n, budget);
    } catch (const spreadsheet::ViewTooLarge& failure) {
      throw validation_error(fmt::format("Não foi possível ler a planilha: {}", failure.what()));
    } catch (const spreadsheet::SheetValuesError& failure) {
      throw validation_error(fmt::format("Não foi possível ler a aba “{}”: {}", name, failure.what()));
    } catch (const WorkbookReadError& failure) {
      throw validation_error(fmt::format("Não foi possível ler as fórmulas da aba “{}”: {}", name, failure.what()));
    }
    SpreadsheetSheet sheet;
    sheet.id = fmt::format("sheet-{}", n + 1);
    sheet.name = name;
    sheet.order = n;
    const bool has_values = source_sheet.has_values;
    const std::uint64_t height = has_values ? source_sheet.last_row - source_sheet.first_row + 1 : 0;
    const std::uint64_t width = has_values ? source_sheet.last_column - source_sheet.first_column + 1 : 0;
    const spreadsheet::ShownArea shown = budget.shown(height, width);
    const std::uint64_t rows = shown.rows;
    const std::uint64_t columns = shown.columns;
    sheet.rows.assign(rows, std::vector<std::string>(columns));
    // Each position takes the last entry the reader gave for it that makes
    // a record. A later entry without value or formula leaves that record
    // but blanks the position's text.
    SpreadsheetCellOrder order(rows, columns);
    for (std::size_t i = 0; i < source_sheet.cells.size(); ++i) {
      const SourceCell& cell = source_sheet.cells[i];
      if (!has_values || cell.row < source_sheet.first_row || cell.column < source_sheet.first_column) continue;
      const std::uint64_t r = cell.row - source_sheet.first_row;
      const std::uint64_t c = cell.column - source_sheet.first_column;
      if (r >= rows || c >= columns) continue;
      std::uint32_t& slot = order.at(r, c);
      if (cell.kind != SourceValueKind::Empty || !cell.formula.empty()) {
        slot = static_cast<std::uint32_t>(i + 1);
      } else if (slot != 0) {
        slot |= kBlanked;
      }
    }
    std::string blanked;
    order.visit([&](std::string&& key, std::uint64_t r, std::uint64_t c, std::uint32_t slot) {
      SourceCell& cell = source_sheet.cells[(slot & ~kBlanked) - 1];
      SpreadsheetCell& out = sheet.cells.emplace_hint(sheet.cells.end(), std::move(key), SpreadsheetCell{})->second;
      convert(cell, (slot & kBlanked) ? blanked : sheet.rows[r][c], out);
      if (!cell.formula.empty()) out.formula = "=" + cell.formula;
    });
    sheet.row_count = height;
    sheet.column_count = width;
    budget.spend_cells(rows * columns);
    sheet.truncated = height > rows || width > columns;
    if (sheet.truncated) workbook.truncated = true;
    workbook.sheets.push_back(std::move(sheet));
  }
  return workbook;
}

}  // namespace qv
