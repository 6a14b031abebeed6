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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"
#include "json/json.h"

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

// A cell's style, held apart from the cell record and used like a
// std::optional of it. A view holds up to 100,000 cells, most of them without
// a style; twelve attributes held in place would make every cell record
// several times larger, and building a view would touch that much more
// memory.
class SpreadsheetStyleSlot {
 public:
  SpreadsheetStyleSlot() = default;
  SpreadsheetStyleSlot(std::nullopt_t) {}
  SpreadsheetStyleSlot(const SpreadsheetCellStyle& style) : style_(std::make_unique<SpreadsheetCellStyle>(style)) {}
  SpreadsheetStyleSlot(SpreadsheetCellStyle&& style)
      : style_(std::make_unique<SpreadsheetCellStyle>(std::move(style))) {}
  SpreadsheetStyleSlot(const std::optional<SpreadsheetCellStyle>& style) {
    if (style) style_ = std::make_unique<SpreadsheetCellStyle>(*style);
  }
  SpreadsheetStyleSlot(const SpreadsheetStyleSlot& other) : SpreadsheetStyleSlot() {
    if (other.style_) style_ = std::make_unique<SpreadsheetCellStyle>(*other.style_);
  }
  SpreadsheetStyleSlot(SpreadsheetStyleSlot&&) noexcept = default;
  SpreadsheetStyleSlot& operator=(const SpreadsheetStyleSlot& other) {
    if (this != &other) *this = SpreadsheetStyleSlot(other);
    return *this;
  }
  SpreadsheetStyleSlot& operator=(SpreadsheetStyleSlot&&) noexcept = default;
  SpreadsheetStyleSlot& operator=(std::nullopt_t) {
    style_.reset();
    return *this;
  }

  bool has_value() const { return style_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() { style_.reset(); }
  const SpreadsheetCellStyle& operator*() const { return *style_; }
  SpreadsheetCellStyle& operator*() { return *style_; }
  const SpreadsheetCellStyle* operator->() const { return style_.get(); }
  SpreadsheetCellStyle* operator->() { return style_.get(); }
  const SpreadsheetCellStyle& value() const {
    if (!style_) throw std::bad_optional_access();
    return *style_;
  }

  friend bool operator==(const SpreadsheetStyleSlot& a, const SpreadsheetStyleSlot& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const SpreadsheetStyleSlot& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<SpreadsheetCellStyle> style_;
};

struct SpreadsheetCell {
  Json value;
  std::string value_type;
  std::optional<std::string> formula;
  Json computed_value;
  SpreadsheetStyleSlot style;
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

// The positions of a shown area of `rows` x `columns`, each holding a
// number its caller sets (0 for none), visited in the order of the sheet's
// cell map keys: a map built from the visit takes every cell at its end,
// and no insertion searches the tree.
class SpreadsheetCellOrder {
 public:
  SpreadsheetCellOrder(std::uint64_t rows, std::uint64_t columns);

  std::uint32_t& at(std::uint64_t row, std::uint64_t column) { return slots_[row * columns_ + column]; }

  // visit(key, row, column, slot) for every slot that is not 0.
  template <class Visit>
  void visit(Visit&& visit) const {
    for (const std::uint32_t r : row_order_) {
      const std::uint32_t* row = slots_.data() + r * columns_;
      for (const std::uint32_t c : column_order_) {
        if (row[c] == 0) continue;
        std::string key;
        key.reserve(row_keys_[r].size() + column_keys_[c].size());
        key.append(row_keys_[r]).append(column_keys_[c]);
        visit(std::move(key), r, c, row[c]);
      }
    }
  }

 private:
  std::uint64_t columns_;
  std::vector<std::uint32_t> slots_;  // row by row
  std::vector<std::string> row_keys_;     // "12:"
  std::vector<std::string> column_keys_;  // "7"
  std::vector<std::uint32_t> row_order_;
  std::vector<std::uint32_t> column_order_;
};

}  // namespace qv

template <>
struct qv::json::Codec<qv::SpreadsheetBorderSide> : qv::json::Declared<qv::SpreadsheetBorderSide> {};
QV_JSON_DECLARED(qv::SpreadsheetBorderSide)

template <>
struct qv::json::Codec<qv::SpreadsheetCellBorders> : qv::json::Declared<qv::SpreadsheetCellBorders> {};
QV_JSON_DECLARED(qv::SpreadsheetCellBorders)

template <>
struct qv::json::Codec<qv::SpreadsheetCellStyle> : qv::json::Declared<qv::SpreadsheetCellStyle> {};
QV_JSON_DECLARED(qv::SpreadsheetCellStyle)

template <>
struct qv::json::Codec<qv::SpreadsheetCell> : qv::json::Declared<qv::SpreadsheetCell> {};
QV_JSON_DECLARED(qv::SpreadsheetCell)

template <>
struct qv::json::Codec<qv::SpreadsheetRange> : qv::json::Declared<qv::SpreadsheetRange> {};
QV_JSON_DECLARED(qv::SpreadsheetRange)

template <>
struct qv::json::Codec<qv::SpreadsheetFreeze> : qv::json::Declared<qv::SpreadsheetFreeze> {};
QV_JSON_DECLARED(qv::SpreadsheetFreeze)

template <>
struct qv::json::Codec<qv::SpreadsheetCapabilities> : qv::json::Declared<qv::SpreadsheetCapabilities> {};
QV_JSON_DECLARED(qv::SpreadsheetCapabilities)

template <>
struct qv::json::Codec<qv::SpreadsheetSheet> : qv::json::Declared<qv::SpreadsheetSheet> {};
QV_JSON_DECLARED(qv::SpreadsheetSheet)

template <>
struct qv::json::Codec<qv::SpreadsheetWorkbook> : qv::json::Declared<qv::SpreadsheetWorkbook> {};
QV_JSON_DECLARED(qv::SpreadsheetWorkbook)
