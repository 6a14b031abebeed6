#include "spreadsheet/model/workbook.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "json/declared_forms.h"

namespace qv {

std::string spreadsheet_cell_key(std::uint64_t row, std::uint64_t column) {
  // A view makes up to 100,000 of these.
  char text[41];
  char* end = std::to_chars(text, text + 20, row).ptr;
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, column).ptr;
  return std::string(text, end);
}

SpreadsheetCellOrder::SpreadsheetCellOrder(std::uint64_t rows, std::uint64_t columns)
    : columns_(columns), slots_(rows * columns, 0), row_keys_(rows), column_keys_(columns), row_order_(rows),
      column_order_(columns) {
  // A key is the row's digits, a colon, the column's digits. The colon sorts
  // after every digit, so rows go in the order of their digits followed by
  // the colon (10: before 1:), and within a row the columns in the plain
  // order of their digits (1 before 10 before 2).
  auto digits = [](std::uint64_t n) {
    char text[20];
    return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
  };
  for (std::uint64_t r = 0; r < rows; ++r) row_keys_[r] = digits(r) + ':';
  for (std::uint64_t c = 0; c < columns; ++c) column_keys_[c] = digits(c);
  std::iota(row_order_.begin(), row_order_.end(), 0);
  std::iota(column_order_.begin(), column_order_.end(), 0);
  std::sort(row_order_.begin(), row_order_.end(), [&](auto a, auto b) { return row_keys_[a] < row_keys_[b]; });
  std::sort(column_order_.begin(), column_order_.end(),
            [&](auto a, auto b) { return column_keys_[a] < column_keys_[b]; });
}

}  // namespace qv

namespace qv::json {

// The cell's style reads and writes as an optional style: null or missing is
// no style.
template <>
struct is_optional<qv::SpreadsheetStyleSlot> : std::true_type {};

template <>
struct Codec<qv::SpreadsheetStyleSlot> {
  static std::string expected() { return Codec<SpreadsheetCellStyle>::expected(); }
  static SpreadsheetStyleSlot decode(const Node& node) {
    if (node.value().is_null()) return std::nullopt;
    return Codec<SpreadsheetCellStyle>::decode(node);
  }
  static Json encode(const SpreadsheetStyleSlot& slot) {
    return slot ? Codec<SpreadsheetCellStyle>::encode(*slot) : Json(nullptr);
  }
};

namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SpreadsheetBorderSide> {
  using Form = Record<qv::SpreadsheetBorderSide, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetBorderSide";
  static constexpr auto fields =
      std::tuple{Field{"style", &SpreadsheetBorderSide::style}, Field{"color", &SpreadsheetBorderSide::color}};
};

template <>
struct JsonForm<qv::SpreadsheetCellBorders> {
  using Form = Record<qv::SpreadsheetCellBorders, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetCellBorders";
  static constexpr auto fields =
      std::tuple{Field{"top", &SpreadsheetCellBorders::top}, Field{"right", &SpreadsheetCellBorders::right},
                 Field{"bottom", &SpreadsheetCellBorders::bottom}, Field{"left", &SpreadsheetCellBorders::left}};
};

template <>
struct JsonForm<qv::SpreadsheetCellStyle> {
  using Form = Record<qv::SpreadsheetCellStyle, JsonForm>;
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
struct JsonForm<qv::SpreadsheetCell> {
  using Form = Record<qv::SpreadsheetCell, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetCell";
  static constexpr auto fields =
      std::tuple{Field{"value", &SpreadsheetCell::value}, Field{"valueType", &SpreadsheetCell::value_type},
                 Field{"formula", &SpreadsheetCell::formula}, Field{"computedValue", &SpreadsheetCell::computed_value},
                 Field{"style", &SpreadsheetCell::style}};
};

template <>
struct JsonForm<qv::SpreadsheetRange> {
  using Form = Record<qv::SpreadsheetRange, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetRange";
  static constexpr auto fields =
      std::tuple{Field{"startRow", &SpreadsheetRange::start_row}, Field{"startColumn", &SpreadsheetRange::start_column},
                 Field{"endRow", &SpreadsheetRange::end_row}, Field{"endColumn", &SpreadsheetRange::end_column}};
};

template <>
struct JsonForm<qv::SpreadsheetFreeze> {
  using Form = Record<qv::SpreadsheetFreeze, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetFreeze";
  static constexpr auto fields =
      std::tuple{Field{"rows", &SpreadsheetFreeze::rows}, Field{"columns", &SpreadsheetFreeze::columns}};
};

template <>
struct JsonForm<qv::SpreadsheetCapabilities> {
  using Form = Record<qv::SpreadsheetCapabilities, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetCapabilities";
  static constexpr auto fields =
      std::tuple{Field{"values", &SpreadsheetCapabilities::values},
                 Field{"formulas", &SpreadsheetCapabilities::formulas},
                 Field{"styles", &SpreadsheetCapabilities::styles},
                 Field{"structure", &SpreadsheetCapabilities::structure},
                 Field{"multipleSheets", &SpreadsheetCapabilities::multiple_sheets},
                 Field{"filters", &SpreadsheetCapabilities::filters},
                 Field{"validation", &SpreadsheetCapabilities::validation},
                 Field{"conditionalFormatting", &SpreadsheetCapabilities::conditional_formatting},
                 Field{"saveAsXlsx", &SpreadsheetCapabilities::save_as_xlsx}};
};

// A sheet or a workbook given up is written by taking its texts instead of
// copying them, and each cell record is released as soon as its JSON exists,
// so the JSON of a large view mostly lives in memory the view already held
// rather than in fresh pages (a fault for each fresh page is a large part of
// answering a read).
template <class T>
struct GivenUpForm {
  using Fields = Record<T, JsonForm<T>>;
  static std::string expected() { return Fields::expected(); }
  static T decode(const Node& node) { return Fields::decode(node); }
  static Json encode(const T& value) { return Fields::encode(value); }
  static Json encode(T&& value);
};

Json encode_rows(std::vector<std::vector<std::string>>&& rows) {
  Json out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  elements.reserve(rows.size());
  for (std::vector<std::string>& row : rows) {
    Json texts = Json::array();
    auto& items = texts.get_ref<Json::array_t&>();
    items.reserve(row.size());
    for (std::string& text : row) items.emplace_back(std::move(text));
    elements.push_back(std::move(texts));
    std::vector<std::string>().swap(row);
  }
  return out;
}

Json encode_cells(std::map<std::string, SpreadsheetCell>&& cells) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(cells.size());
  while (!cells.empty()) {
    auto node = cells.extract(cells.begin());
    detail::append_member(out, node.key(), Codec<SpreadsheetCell>::encode(std::move(node.mapped())));
  }
  return out;
}

template <>
struct JsonForm<qv::SpreadsheetSheet> {
  using Form = GivenUpForm<qv::SpreadsheetSheet>;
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
struct JsonForm<qv::SpreadsheetWorkbook> {
  using Form = GivenUpForm<qv::SpreadsheetWorkbook>;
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

template <>
Json GivenUpForm<qv::SpreadsheetSheet>::encode(qv::SpreadsheetSheet&& sheet) {
  auto rows = std::move(sheet.rows);
  auto cells = std::move(sheet.cells);
  sheet.rows.clear();
  sheet.cells.clear();
  // The other members are small; the two large ones take the places the
  // record's own writing gives them, in its key order.
  Json out = Fields::encode(std::move(sheet));
  out["rows"] = encode_rows(std::move(rows));
  out["cells"] = encode_cells(std::move(cells));
  return out;
}

template <>
Json GivenUpForm<qv::SpreadsheetWorkbook>::encode(qv::SpreadsheetWorkbook&& workbook) {
  auto sheets = std::move(workbook.sheets);
  workbook.sheets.clear();
  Json out = Fields::encode(std::move(workbook));
  Json written = Json::array();
  auto& elements = written.get_ref<Json::array_t&>();
  elements.reserve(sheets.size());
  for (SpreadsheetSheet& sheet : sheets) {
    elements.push_back(Codec<SpreadsheetSheet>::encode(std::move(sheet)));
    sheet = SpreadsheetSheet{};
  }
  out["sheets"] = std::move(written);
  return out;
}

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetBorderSide)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetCellBorders)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetCellStyle)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetCell)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetRange)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetFreeze)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetCapabilities)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetSheet)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetWorkbook)

}  // namespace qv::json
