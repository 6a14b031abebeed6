// The grid view of a spreadsheet file that the editor shows, and the records
// that edits carry back (cells, styles, borders, ranges).
//
// Every record is a plain value. Outbound, every key is written every time:
// empty lists and maps as [] and {}, absent optionals as null, non-finite
// numbers as null, maps in ascending byte order of their keys. Inbound, the
// cell, style, borders, border side and range decode from an object (unknown
// keys ignored) or from an array of their fields in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"

namespace qv {

struct SpreadsheetBorderSide {
  std::string style;
  std::optional<std::string> color;
  friend bool operator==(const SpreadsheetBorderSide&, const SpreadsheetBorderSide&) = default;
};

struct SpreadsheetCellBorders {
  std::optional<SpreadsheetBorderSide> top;
  std::optional<SpreadsheetBorderSide> right;
  std::optional<SpreadsheetBorderSide> bottom;
  std::optional<SpreadsheetBorderSide> left;
  friend bool operator==(const SpreadsheetCellBorders&, const SpreadsheetCellBorders&) = default;
};

struct SpreadsheetCellStyle {
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<std::string> font_color;
  std::optional<std::string> fill_color;
  std::optional<std::string> horizontal_align;
  std::optional<std::string> vertical_align;
  std::optional<bool> wrap;
  std::optional<std::string> number_format;
  std::optional<SpreadsheetCellBorders> borders;
  friend bool operator==(const SpreadsheetCellStyle&, const SpreadsheetCellStyle&) = default;
};

struct SpreadsheetCell {
  Json value;
  std::string value_type;
  std::optional<std::string> formula;
  Json computed_value;
  std::optional<SpreadsheetCellStyle> style;
};

struct SpreadsheetRange {
  std::uint64_t start_row = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_row = 0;
  std::uint64_t end_column = 0;
  friend bool operator==(const SpreadsheetRange&, const SpreadsheetRange&) = default;
};

struct SpreadsheetFreeze {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

struct SpreadsheetCapabilities {
  bool values = false;
  bool formulas = false;
  bool styles = false;
  bool structure = false;
  bool multiple_sheets = false;
  bool filters = false;
  bool validation = false;
  bool conditional_formatting = false;
  bool save_as_xlsx = true;
};

struct SpreadsheetSheet {
  std::string id;
  std::string name;
  std::uint64_t order = 0;
  bool hidden = false;
  std::vector<std::vector<std::string>> rows;
  // Keyed "row:column"; std::map keeps the byte order the view is written in.
  std::map<std::string, SpreadsheetCell> cells;
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  bool truncated = false;
  std::vector<SpreadsheetRange> merges;
  double default_row_height = 20;
  double default_column_width = 73;
  std::map<std::string, double> row_heights;
  std::map<std::string, double> column_widths;
  std::vector<std::uint64_t> hidden_rows;
  std::vector<std::uint64_t> hidden_columns;
  SpreadsheetFreeze freeze;
  std::optional<SpreadsheetRange> filter_range;
};

struct SpreadsheetWorkbook {
  std::vector<SpreadsheetSheet> sheets;
  bool truncated = false;
  std::string content_hash;
  bool editable = false;
  std::optional<std::string> read_only_reason;
  std::string source_format;
  std::vector<std::string> warnings;
  SpreadsheetCapabilities capabilities;
};

// "row:column" in plain decimal: 0:0, 2:10.
std::string spreadsheet_cell_key(std::uint64_t row, std::uint64_t column);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SpreadsheetBorderSide> : qv::json::Record<qv::SpreadsheetBorderSide> {
  static constexpr std::string_view name = "SpreadsheetBorderSide";
  static constexpr auto fields = std::tuple{Field{"style", &SpreadsheetBorderSide::style},
                                            Field{"color", &SpreadsheetBorderSide::color}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetCellBorders> : qv::json::Record<qv::SpreadsheetCellBorders> {
  static constexpr std::string_view name = "SpreadsheetCellBorders";
  static constexpr auto fields =
      std::tuple{Field{"top", &SpreadsheetCellBorders::top}, Field{"right", &SpreadsheetCellBorders::right},
                 Field{"bottom", &SpreadsheetCellBorders::bottom}, Field{"left", &SpreadsheetCellBorders::left}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetCellStyle> : qv::json::Record<qv::SpreadsheetCellStyle> {
  static constexpr std::string_view name = "SpreadsheetCellStyle";
  static constexpr auto fields = std::tuple{Field{"fontFamily", &SpreadsheetCellStyle::font_family},
                                            Field{"fontSize", &SpreadsheetCellStyle::font_size},
                                            Field{"bold", &SpreadsheetCellStyle::bold},
                                            Field{"italic", &SpreadsheetCellStyle::italic},
                                            Field{"underline", &SpreadsheetCellStyle::underline},
                                            Field{"fontColor", &SpreadsheetCellStyle::font_color},
                                            Field{"fillColor", &SpreadsheetCellStyle::fill_color},
                                            Field{"horizontalAlign", &SpreadsheetCellStyle::horizontal_align},
                                            Field{"verticalAlign", &SpreadsheetCellStyle::vertical_align},
                                            Field{"wrap", &SpreadsheetCellStyle::wrap},
                                            Field{"numberFormat", &SpreadsheetCellStyle::number_format},
                                            Field{"borders", &SpreadsheetCellStyle::borders}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetCell> : qv::json::Record<qv::SpreadsheetCell> {
  static constexpr std::string_view name = "SpreadsheetCell";
  static constexpr auto fields =
      std::tuple{Field{"value", &SpreadsheetCell::value}, Field{"valueType", &SpreadsheetCell::value_type},
                 Field{"formula", &SpreadsheetCell::formula}, Field{"computedValue", &SpreadsheetCell::computed_value},
                 Field{"style", &SpreadsheetCell::style}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetRange> : qv::json::Record<qv::SpreadsheetRange> {
  static constexpr std::string_view name = "SpreadsheetRange";
  static constexpr auto fields =
      std::tuple{Field{"startRow", &SpreadsheetRange::start_row}, Field{"startColumn", &SpreadsheetRange::start_column},
                 Field{"endRow", &SpreadsheetRange::end_row}, Field{"endColumn", &SpreadsheetRange::end_column}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetFreeze> : qv::json::Record<qv::SpreadsheetFreeze> {
  static constexpr std::string_view name = "SpreadsheetFreeze";
  static constexpr auto fields =
      std::tuple{Field{"rows", &SpreadsheetFreeze::rows}, Field{"columns", &SpreadsheetFreeze::columns}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetCapabilities> : qv::json::Record<qv::SpreadsheetCapabilities> {
  static constexpr std::string_view name = "SpreadsheetCapabilities";
  static constexpr auto fields = std::tuple{
      Field{"values", &SpreadsheetCapabilities::values},
      Field{"formulas", &SpreadsheetCapabilities::formulas},
      Field{"styles", &SpreadsheetCapabilities::styles},
      Field{"structure", &SpreadsheetCapabilities::structure},
      Field{"multipleSheets", &SpreadsheetCapabilities::multiple_sheets},
      Field{"filters", &SpreadsheetCapabilities::filters},
      Field{"validation", &SpreadsheetCapabilities::validation},
      Field{"conditionalFormatting", &SpreadsheetCapabilities::conditional_formatting},
      Field{"saveAsXlsx", &SpreadsheetCapabilities::save_as_xlsx}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetSheet> : qv::json::Record<qv::SpreadsheetSheet> {
  static constexpr std::string_view name = "SpreadsheetSheet";
  static constexpr auto fields = std::tuple{Field{"id", &SpreadsheetSheet::id},
                                            Field{"name", &SpreadsheetSheet::name},
                                            Field{"order", &SpreadsheetSheet::order},
                                            Field{"hidden", &SpreadsheetSheet::hidden},
                                            Field{"rows", &SpreadsheetSheet::rows},
                                            Field{"cells", &SpreadsheetSheet::cells},
                                            Field{"rowCount", &SpreadsheetSheet::row_count},
                                            Field{"columnCount", &SpreadsheetSheet::column_count},
                                            Field{"truncated", &SpreadsheetSheet::truncated},
                                            Field{"merges", &SpreadsheetSheet::merges},
                                            Field{"defaultRowHeight", &SpreadsheetSheet::default_row_height},
                                            Field{"defaultColumnWidth", &SpreadsheetSheet::default_column_width},
                                            Field{"rowHeights", &SpreadsheetSheet::row_heights},
                                            Field{"columnWidths", &SpreadsheetSheet::column_widths},
                                            Field{"hiddenRows", &SpreadsheetSheet::hidden_rows},
                                            Field{"hiddenColumns", &SpreadsheetSheet::hidden_columns},
                                            Field{"freeze", &SpreadsheetSheet::freeze},
                                            Field{"filterRange", &SpreadsheetSheet::filter_range}};
};

template <>
struct qv::json::Codec<qv::SpreadsheetWorkbook> : qv::json::Record<qv::SpreadsheetWorkbook> {
  static constexpr std::string_view name = "SpreadsheetWorkbook";
  static constexpr auto fields = std::tuple{Field{"sheets", &SpreadsheetWorkbook::sheets},
                                            Field{"truncated", &SpreadsheetWorkbook::truncated},
                                            Field{"contentHash", &SpreadsheetWorkbook::content_hash},
                                            Field{"editable", &SpreadsheetWorkbook::editable},
                                            Field{"readOnlyReason", &SpreadsheetWorkbook::read_only_reason},
                                            Field{"sourceFormat", &SpreadsheetWorkbook::source_format},
                                            Field{"warnings", &SpreadsheetWorkbook::warnings},
                                            Field{"capabilities", &SpreadsheetWorkbook::capabilities}};
};
