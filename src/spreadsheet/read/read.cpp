#include "spreadsheet/read/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "errors/app_error.h"
#include "spreadsheet/model/compatibility.h"
#include "spreadsheet/read/delimited.h"
#include "spreadsheet/read/normalize.h"
#include "text/digest.h"
#include "text/float_digits.h"
#include "text/utf8.h"

namespace qv {
namespace {

using spreadsheet::OoxmlBook;
using spreadsheet::OoxmlCell;
using spreadsheet::OoxmlRange;
using spreadsheet::OoxmlSheet;
using spreadsheet::OoxmlValueKind;

constexpr std::size_t kMaxSheets = 20;
constexpr std::uint64_t kCellBudget = 100'000;
constexpr std::uint64_t kShownColumns = 100;
constexpr std::uint64_t kShownRows = 2000;

constexpr std::string_view kXlsText =
    "XLS, XLSB e ODS permanecem somente leitura para evitar conversão ou perda de formatação. Salve uma cópia como "
    "XLSX para editar.";
constexpr std::string_view kXlsmText =
    "XLSM permanece somente leitura: o Quorvalent nunca executa VBA e ainda não há prova de preservação segura de "
    "macros, assinaturas e relacionamentos. Salve uma cópia como XLSX para editar.";
constexpr std::string_view kCompatibilityText =
    "Esta planilha foi aberta em modo de compatibilidade. Valores e fórmulas estão disponíveis, mas a edição foi "
    "bloqueada para preservar estilos e estrutura do arquivo original.";
constexpr std::string_view kCompatibilityWarning =
    "Alguns estilos ou recursos estruturais não puderam ser interpretados com segurança.";
constexpr std::string_view kDelimitedWarning =
    "CSV/TSV não preserva estilos, múltiplas abas, validações ou fórmulas de workbook.";
constexpr std::string_view kUnsupportedFormat =
    "Formato de planilha não suportado. Use XLSX, XLS, XLSB, XLSM, ODS, CSV ou TSV.";

double column_width_pixels(double characters) {
  return characters >= 1 ? std::floor(characters * 7 + 5) : std::floor(characters * 12 + 0.5);
}

double points_to_pixels(double points) { return points * 96 / 72; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

std::optional<SpreadsheetRange> complete_range(const std::optional<OoxmlRange>& range) {
  if (!range || !range->first_row || !range->first_column || !range->last_row || !range->last_column) {
    return std::nullopt;
  }
  auto zero_based = [](std::uint32_t n) -> std::uint64_t { return n == 0 ? 0 : n - 1; };
  return SpreadsheetRange{zero_based(*range->first_row), zero_based(*range->first_column),
                          zero_based(*range->last_row), zero_based(*range->last_column)};
}

// The display text and the value of one cell of the XLSX path.
void fill_cell(const OoxmlCell& cell, std::string& text, SpreadsheetCell& out) {
  switch (cell.kind) {
    case OoxmlValueKind::Number:
      text = std::isfinite(cell.number) ? text::plain_decimal(cell.number) : non_finite_text(cell.number);
      out.value_type = "number";
      out.value = std::isfinite(cell.number) ? Json(cell.number) : Json(nullptr);
      break;
    case OoxmlValueKind::Boolean: {
      const bool value = cell.text == "1" || ascii_iequals(cell.text, "true");
      text = value ? "TRUE" : "FALSE";
      out.value_type = "boolean";
      out.value = value;
      break;
    }
    case OoxmlValueKind::Error:
      text = cell.text;
      out.value_type = "error";
      out.value = text;
      break;
    case OoxmlValueKind::String:
    case OoxmlValueKind::Date:
      text = cell.text;
      out.value_type = "string";
      out.value = text;
      break;
    case OoxmlValueKind::Empty:
      text.clear();
      out.value_type = "empty";
      out.value = nullptr;
      break;
  }
  out.computed_value = out.value;
}

SpreadsheetSheet grid_sheet(const OoxmlBook& book, const OoxmlSheet& source, std::size_t position,
                            std::uint64_t& budget) {
  SpreadsheetSheet sheet;
  const std::uint64_t height = source.max_row;
  const std::uint64_t width = source.max_column;
  const std::uint64_t columns = std::min(width, kShownColumns);
  const std::uint64_t rows =
      width == 0 ? std::min(height, kShownRows) : std::min({height, budget / columns, kShownRows});
  sheet.truncated = rows < height || columns < width;
  sheet.rows.assign(rows, std::vector<std::string>(columns));
  for (const OoxmlCell& cell : source.cells) {
    if (cell.row >= rows || cell.column >= columns) continue;
    SpreadsheetCell out;
    fill_cell(cell, sheet.rows[cell.row][cell.column], out);
    if (cell.formula) out.formula = "=" + *cell.formula;
    if (!book.styles.empty()) {
      const std::uint32_t style = cell.style.value_or(0);
      if (style < book.styles.size()) out.style = book.styles[style];
    }
    sheet.cells.insert_or_assign(spreadsheet_cell_key(cell.row, cell.column), std::move(out));
  }
  sheet.id = source.sheet_id.empty() ? "sheet-" + std::to_string(position + 1) : "sheet-" + source.sheet_id;
  sheet.name = source.name;
  sheet.order = position;
  sheet.hidden = source.state != spreadsheet::OoxmlSheetState::Visible;
  sheet.row_count = height;
  sheet.column_count = width;
  sheet.default_row_height =
      source.default_row_height && *source.default_row_height > 0 ? points_to_pixels(*source.default_row_height) : 20;
  sheet.default_column_width = column_width_pixels(
      source.default_column_width && *source.default_column_width > 0 ? *source.default_column_width : 8.43);
  for (const auto& record : source.row_records) {
    if (record.number >= 1 && record.number <= rows && record.height && *record.height > 0) {
      sheet.row_heights.insert_or_assign(std::to_string(record.number - 1), points_to_pixels(*record.height));
    }
    if (record.hidden && record.number != 0) sheet.hidden_rows.push_back(record.number - 1);
  }
  for (const auto& record : source.column_records) {
    if (record.number >= 1 && record.number <= columns && record.width && *record.width > 0) {
      sheet.column_widths.insert_or_assign(std::to_string(record.number - 1), column_width_pixels(*record.width));
    }
    if (record.hidden && record.number != 0) sheet.hidden_columns.push_back(record.number - 1);
  }
  for (const auto& merge : source.merges) {
    if (auto range = complete_range(merge)) sheet.merges.push_back(*range);
  }
  if (source.pane && (source.pane->state == "frozen" || source.pane->state == "frozenSplit")) {
    auto count = [](const std::optional<double>& split) -> std::uint64_t {
      if (!split || !std::isfinite(*split) || *split <= 0) return 0;
      return *split >= 1.8e19 ? 0 : static_cast<std::uint64_t>(*split);
    };
    sheet.freeze.rows = count(source.pane->y_split);
    sheet.freeze.columns = count(source.pane->x_split);
  }
  sheet.filter_range = complete_range(source.auto_filter);
  if (!sheet.filter_range) sheet.filter_range = complete_range(source.first_table);
  const std::uint64_t spent = rows * columns;
  budget = spent >= budget ? 0 : budget - spent;
  return sheet;
}

[[noreturn]] void unsupported() { throw new_app_error(AppErrorKind::Validation, kUnsupportedFormat); }

char delimiter_of(std::string_view extension) { return extension == "tsv" ? '\t' : ','; }

// The workbook-level stamps every successful view gets.
SpreadsheetWorkbook finish_view(SpreadsheetWorkbook view, const std::string& extension, const std::string& hash);

}  // namespace

std::string spreadsheet_extension(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return {};
  std::string out(extension);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

SpreadsheetWorkbook xlsx_grid_view(const OoxmlBook& book) {
  SpreadsheetWorkbook view;
  view.truncated = book.sheet_count > kMaxSheets;
  std::uint64_t budget = kCellBudget;
  const std::size_t count = std::min({book.sheets.size(), kMaxSheets});
  for (std::size_t i = 0; i < count; ++i) {
    if (budget == 0) {
      view.truncated = true;
      break;
    }
    view.sheets.push_back(grid_sheet(book, book.sheets[i], i, budget));
    if (view.sheets.back().truncated) view.truncated = true;
  }
  return view;
}

SpreadsheetWorkbook read_spreadsheet(std::string_view path, const std::string& content) {
  const std::string extension = spreadsheet_extension(path);
  const std::string hash = text::sha256_hex(content);
  SpreadsheetWorkbook view;
  if (extension == "xlsx") {
    try {
      spreadsheet::OoxmlOptions options;
      options.view.emplace();
      view = xlsx_grid_view(normalize_xlsx_package(content, options));
    } catch (const spreadsheet::ViewTooLarge& failure) {
      throw validation_error(fmt::format("Não foi possível ler a planilha: {}", failure.what()));
    } catch (const AppError& xlsx_failure) {
      SpreadsheetWorkbook compatible = read_compatibility_workbook(content);
      if (compatible.sheets.empty()) throw xlsx_failure;
      view = std::move(compatible);
      view.editable = false;
      view.read_only_reason = std::string(kCompatibilityText);
      view.warnings.emplace_back(kCompatibilityWarning);
    }
  } else if (extension == "xlsm" || extension == "xlsb" || extension == "xls" || extension == "ods") {
    view = read_compatibility_workbook(content);
  } else if (extension == "csv" || extension == "tsv") {
    view = read_delimited_spreadsheet(content, delimiter_of(extension));
  } else {
    unsupported();
  }
  return finish_view(std::move(view), extension, hash);
}

bool is_delimited_spreadsheet(std::string_view path) {
  const std::string extension = spreadsheet_extension(path);
  return extension == "csv" || extension == "tsv";
}

SpreadsheetWorkbook read_streamed_spreadsheet(std::string_view path, const DelimitedByteSource& source,
                                              DelimitedHasher& hasher) {
  const std::string extension = spreadsheet_extension(path);
  if (extension != "csv" && extension != "tsv") unsupported();
  StreamedDelimitedSheet read = read_streamed_delimited_spreadsheet(source, delimiter_of(extension), hasher);
  return finish_view(std::move(read.workbook), extension, read.content_hash);
}

namespace {

SpreadsheetWorkbook finish_view(SpreadsheetWorkbook view, const std::string& extension, const std::string& hash) {
  view.content_hash = hash;
  view.source_format = extension;
  SpreadsheetCapabilities& capabilities = view.capabilities;
  capabilities = SpreadsheetCapabilities{};
  capabilities.save_as_xlsx = true;
  if (extension == "csv" || extension == "tsv") {
    view.editable = true;
    capabilities.values = true;
    view.warnings.emplace_back(kDelimitedWarning);
  } else if (extension == "xlsx") {
    view.editable = !view.read_only_reason.has_value();
    capabilities.values = view.editable;
    capabilities.formulas = capabilities.styles = capabilities.structure = capabilities.multiple_sheets =
        capabilities.filters = capabilities.validation = capabilities.conditional_formatting = true;
  } else if (extension == "xlsm") {
    view.editable = false;
    view.read_only_reason = std::string(kXlsmText);
  } else {
    view.editable = false;
    if (!view.read_only_reason) view.read_only_reason = std::string(kXlsText);
  }
  return view;
}

}  // namespace

}  // namespace qv
