#include "spreadsheet/read/ods_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/xml/xml_stream.h"
#include "zip/zip_archive.h"

namespace qv::spreadsheet {
namespace {

// Positions past this are beyond any sheet an office suite opens; repeats
// that reach further are cut there, so the arithmetic never wraps.
constexpr std::uint64_t kPositionLimit = 1ull << 31;
// Longer texts are cut: a cell of text:s elements declaring millions of
// spaces must not grow without bound.
constexpr std::size_t kCellTextLimit = 1u << 20;
// A cell that cannot be shown needs no more of its text than tells an
// error text (at most 13 bytes) from any other.
constexpr std::size_t kMeasuredTextLimit = 16;

struct Extent {
  bool has_values = false;
  std::uint64_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;

  void add(std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1) {
    if (!has_values) {
      has_values = true;
      first_row = r0, last_row = r1, first_column = c0, last_column = c1;
      return;
    }
    first_row = std::min(first_row, r0);
    last_row = std::max(last_row, r1);
    first_column = std::min(first_column, c0);
    last_column = std::max(last_column, c1);
  }
};

// Thrown by the handler once the sheet it collects has ended.
struct SheetDone {};

// What the scan keeps of the shown windows, all sheets together: beyond it a
// sheet's window is read again by a later pass that stops at its end.
constexpr std::size_t kKeptBytes = 32u << 20;

// A cell and the rows and columns that its repeats cover, not expanded.
struct CellBlock {
  SourceCell cell;  // row and column: the first of the block
  std::uint64_t last_row = 0, last_column = 0;
};

// Writes out the part of a block inside the window of `rows` x `columns`
// from (`row`, `column`), each position's text spent from `budget` before
// it is copied.
void expand_block(const SourceCell& cell, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1,
                  std::uint64_t row, std::uint64_t column, std::uint64_t rows, std::uint64_t columns,
                  ViewBudget& budget, std::vector<SourceCell>& out) {
  const std::uint64_t wr0 = std::max(r0, row);
  const std::uint64_t wr1 = std::min(r1, row + rows - 1);
  const std::uint64_t wc0 = std::max(c0, column);
  const std::uint64_t wc1 = std::min(c1, column + columns - 1);
  if (rows == 0 || columns == 0 || wr0 > wr1 || wc0 > wc1) return;
  const std::uint64_t text_bytes = cell.text.size() + cell.formula.size();
  for (std::uint64_t r = wr0; r <= wr1; ++r) {
    for (std::uint64_t c = wc0; c <= wc1; ++c) {
      budget.spend_text(text_bytes);
      out.push_back(cell);
      out.back().row = static_cast<std::uint32_t>(r);
      out.back().column = static_cast<std::uint32_t>(c);
    }
  }
}

// A repeat count as written: 1 when absent or not a positive number.
std::uint64_t repeat_value(const char* value) {
  if (!value) return 1;
  std::uint64_t count = 0;
  const std::string_view text(value);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || count == 0) return 1;
  return std::min(count, kPositionLimit);
}

std::uint64_t repeat_of(const char** attributes, std::string_view name) {
  return repeat_value(xml_attribute(attributes, name));
}

class OdsHandler : public XmlHandler {
 public:
  // Scanning: every sheet's name and extent. Collecting: the cells of sheet
  // `target` inside the window, spent from `budget`.
  OdsHandler() = default;
  OdsHandler(std::size_t target, const Extent& window_origin, ShownArea window, ViewBudget& budget)
      : collecting_(true), target_(target), budget_(&budget) {
    window_row_ = window_origin.first_row;
    window_column_ = window_origin.first_column;
    window_rows_ = window.rows;
    window_columns_ = window.columns;
  }

  std::vector<std::string> names;
  std::vector<Extent> extents;
  std::vector<SourceCell> cells;
  // Scanning: the cells of each sheet that may fall inside its shown
  // window; empty and not `kept` once the sheet went past kKeptBytes.
  std::vector<std::vector<CellBlock>> blocks;
  std::vector<bool> kept;

  void start(std::string_view name, const char** attributes) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    if (in_cell_) {
      start_in_cell(name, attributes);
      return;
    }
    if (name == "table:table") {
      const char* sheet_name = xml_attribute(attributes, "table:name");
      names.emplace_back(sheet_name ? sheet_name : "");
      extents.emplace_back();
      if (!collecting_) {
        blocks.emplace_back();
        kept.push_back(true);
      }
      in_table_ = true;
      row_ = 0;
      return;
    }
    if (!in_table_ || !current_is_wanted()) return;
    if (name == "table:table-row") {
      // Rows only go down: once past the window, nothing more of the sheet
      // is needed (the scan has already checked the whole document).
      if (collecting_ && row_ >= window_row_ + window_rows_) throw SheetDone{};
      row_repeat_ = repeat_of(attributes, "table:number-rows-repeated");
      column_ = 0;
    } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
      begin_cell(attributes);
    }
  }

  void end(std::string_view name) override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    if (in_cell_) {
      if (name == "table:table-cell" || name == "table:covered-table-cell") {
        if (cell_depth_ == 0) {
          end_cell();
          return;
        }
      }
      end_in_cell(name);
      return;
    }
    if (!in_table_) return;
    if (name == "table:table-row" && current_is_wanted()) {
      row_ = std::min(row_ + row_repeat_, kPositionLimit);
      row_repeat_ = 1;
    } else if (name == "table:table") {
      in_table_ = false;
      if (collecting_ && names.size() - 1 == target_) throw SheetDone{};
    }
  }

  void text(std::string_view text) override {
    if (skip_depth_ == 0 && in_cell_ && paragraph_depth_ > 0) append(text);
  }

 private:
  bool current_is_wanted() const { return !collecting_ || names.size() - 1 == target_; }

  void append(std::string_view text) {
    const std::size_t room = text_limit_ - std::min(text_limit_, text_.size());
    text_.append(text.substr(0, room));
  }

  // Whether the cell starting at the current position may be written out:
  // only then is its whole text built.
  bool may_show(std::uint64_t last_column) const {
    if (collecting_) {
      const std::uint64_t last_row = std::min(row_ + row_repeat_, kPositionLimit) - 1;
      return current_is_wanted() && last_row >= window_row_ && row_ < window_row_ + window_rows_ &&
             last_column >= window_column_ && column_ < window_column_ + window_columns_;
    }
    // As keep_block decides: rows only go down, and a value further left
    // moves the window's first column only to a position inside it.
    if (!kept.back()) return false;
    const Extent& extent = extents.back();
    return !extent.has_values ||
           (row_ < extent.first_row + kShownRows && column_ < extent.first_column + kShownColumns);
  }

  void begin_cell(const char** attributes) {
    in_cell_ = true;
    cell_depth_ = 0;
    paragraph_depth_ = 0;
    paragraphs_ = 0;
    text_.clear();
    // One pass over the attributes (a document has no attribute twice).
    const char* columns = nullptr;
    const char* value_type = nullptr;
    const char* calc_type = nullptr;
    const char* value = nullptr;
    const char* date_value = nullptr;
    const char* time_value = nullptr;
    const char* boolean_value = nullptr;
    const char* string_value = nullptr;
    const char* formula = nullptr;
    for (const char** at = attributes; at && at[0]; at += 2) {
      const std::string_view name(at[0]);
      if (name == "table:number-columns-repeated") {
        columns = at[1];
      } else if (name == "office:value-type") {
        value_type = at[1];
      } else if (name == "calcext:value-type") {
        calc_type = at[1];
      } else if (name == "office:value") {
        value = at[1];
      } else if (name == "office:date-value") {
        date_value = at[1];
      } else if (name == "office:time-value") {
        time_value = at[1];
      } else if (name == "office:boolean-value") {
        boolean_value = at[1];
      } else if (name == "office:string-value") {
        string_value = at[1];
      } else if (name == "table:formula") {
        formula = at[1];
      }
    }
    column_repeat_ = repeat_value(columns);
    value_type_ = value_type ? value_type : "";
    calc_type_ = calc_type ? calc_type : "";
    shown_ = may_show(std::min(column_ + column_repeat_, kPositionLimit) - 1);
    text_limit_ = shown_ ? kCellTextLimit : kMeasuredTextLimit;
    if (!shown_) {
      // Only whether it holds a value counts, for the extent; the formula
      // matters only where no value type says so already.
      formula_.clear();
      if (formula && value_type_.empty()) formula_ = ods_formula_text(formula);
      return;
    }
    auto attribute = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    value_ = attribute(value);
    date_value_ = attribute(date_value);
    time_value_ = attribute(time_value);
    boolean_value_ = attribute(boolean_value);
    string_value_ = attribute(string_value);
    formula_ = formula ? ods_formula_text(formula) : std::string();
  }

  // What value_of_cell would find for a cell that cannot be shown: whether
  // its kind is other than empty.
  bool measured_has_value() const {
    if (calc_type_ == "error" && !error_display_text(text_).empty()) return true;
    return value_type_ == "float" || value_type_ == "percentage" || value_type_ == "currency" ||
           value_type_ == "date" || value_type_ == "time" || value_type_ == "boolean" || value_type_ == "string";
  }

  void start_in_cell(std::string_view name, const char** attributes) {
    if (name == "office:annotation" || name == "table:table") {
      // Comments and sub-tables hold paragraphs that are not the cell's text.
      skip_depth_ = 1;
      return;
    }
    ++cell_depth_;
    if (name == "text:p" || name == "text:h") {
      if (paragraph_depth_ == 0) {
        if (paragraphs_++ > 0) append("\n");
      }
      ++paragraph_depth_;
    } else if (paragraph_depth_ > 0) {
      if (name == "text:s") {
        const std::size_t room = text_limit_ - std::min(text_limit_, text_.size());
        text_.append(std::min<std::uint64_t>(repeat_of(attributes, "text:c"), room), ' ');
      } else if (name == "text:tab") {
        append("\t");
      } else if (name == "text:line-break") {
        append("\n");
      }
    }
  }

  void end_in_cell(std::string_view name) {
    if (cell_depth_ > 0) --cell_depth_;
    if ((name == "text:p" || name == "text:h") && paragraph_depth_ > 0) --paragraph_depth_;
  }

  SourceCell value_of_cell() const {
    SourceCell cell;
    cell.formula = formula_;
    const std::string shown = string_value_.value_or(text_);
    if (calc_type_ == "error") {
      const std::string_view error = error_display_text(text_);
      if (!error.empty()) {
        cell.kind = SourceValueKind::Error;
        cell.text = std::string(error);
        return cell;
      }
    }
    if (value_type_ == "float" || value_type_ == "percentage" || value_type_ == "currency") {
      double number = 0;
      if (value_) {
        const auto [end, error] = std::from_chars(value_->data(), value_->data() + value_->size(), number);
        if (error == std::errc() && end == value_->data() + value_->size()) {
          cell.kind = SourceValueKind::Float;
          cell.number = number;
          return cell;
        }
      }
      cell.kind = SourceValueKind::Text;
      cell.text = text_;
    } else if (value_type_ == "date") {
      cell.kind = date_value_ ? SourceValueKind::IsoDateTime : SourceValueKind::Text;
      cell.text = date_value_.value_or(text_);
    } else if (value_type_ == "time") {
      cell.kind = time_value_ ? SourceValueKind::IsoDuration : SourceValueKind::Text;
      cell.text = time_value_.value_or(text_);
    } else if (value_type_ == "boolean") {
      cell.kind = SourceValueKind::Boolean;
      cell.boolean = boolean_value_ && (*boolean_value_ == "true" || *boolean_value_ == "1");
    } else if (value_type_ == "string") {
      cell.kind = SourceValueKind::Text;
      cell.text = shown;
    }
    return cell;
  }

  void end_cell() {
    in_cell_ = false;
    const std::uint64_t c0 = column_;
    const std::uint64_t c1 = std::min(column_ + column_repeat_, kPositionLimit) - 1;
    column_ = std::min(column_ + column_repeat_, kPositionLimit);
    if (row_ >= kPositionLimit || c0 >= kPositionLimit) return;
    const std::uint64_t r0 = row_;
    const std::uint64_t r1 = std::min(row_ + row_repeat_, kPositionLimit) - 1;
    if (value_type_.empty() && formula_.empty()) return;
    if (!shown_) {
      if (!collecting_ && measured_has_value()) extents.back().add(r0, r1, c0, c1);
      return;
    }
    SourceCell cell = value_of_cell();
    if (cell.kind == SourceValueKind::Empty && cell.formula.empty()) return;
    if (!collecting_) {
      Extent& extent = extents.back();
      if (cell.kind != SourceValueKind::Empty) extent.add(r0, r1, c0, c1);
      keep_block(std::move(cell), r0, r1, c0, c1);
      return;
    }
    // Only the part of the repeated block inside the window is written out.
    expand_block(cell, r0, r1, c0, c1, window_row_, window_column_, window_rows_, window_columns_, *budget_, cells);
  }

  // While scanning, keeps a block that may lie in the sheet's shown window.
  // Rows only go down, so the window's first row is fixed by the first
  // value; its first column may still move left, so blocks are kept against
  // the window as it stands and cut to the final one when read.
  void keep_block(SourceCell cell, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1) {
    if (!kept.back()) return;
    const Extent& extent = extents.back();
    if (extent.has_values &&
        (r1 < extent.first_row || r0 >= extent.first_row + kShownRows || c0 >= extent.first_column + kShownColumns)) {
      return;
    }
    const std::size_t size = sizeof(CellBlock) + cell.text.size() + cell.formula.size();
    if (kept_bytes_ + size > kKeptBytes) {
      // Past the allowance the sheet is read again on demand instead.
      kept.back() = false;
      for (const CellBlock& block : blocks.back()) {
        kept_bytes_ -= sizeof(CellBlock) + block.cell.text.size() + block.cell.formula.size();
      }
      blocks.back() = {};
      return;
    }
    kept_bytes_ += size;
    cell.row = static_cast<std::uint32_t>(r0);
    cell.column = static_cast<std::uint32_t>(c0);
    blocks.back().push_back(CellBlock{std::move(cell), r1, c1});
  }

 private:
  bool collecting_ = false;
  std::size_t kept_bytes_ = 0;
  std::size_t target_ = 0;
  ViewBudget* budget_ = nullptr;
  std::uint64_t window_row_ = 0, window_column_ = 0, window_rows_ = 0, window_columns_ = 0;

  bool in_table_ = false;
  std::uint64_t row_ = 0, row_repeat_ = 1, column_ = 0, column_repeat_ = 1;

  bool in_cell_ = false;
  int skip_depth_ = 0;
  int cell_depth_ = 0;
  int paragraph_depth_ = 0;
  int paragraphs_ = 0;
  bool shown_ = true;  // the current cell may be written out
  std::size_t text_limit_ = kCellTextLimit;
  std::string text_;
  std::string value_type_, calc_type_, formula_;
  std::optional<std::string> value_, date_value_, time_value_, boolean_value_, string_value_;
};

class OdsSource : public WorkbookSource {
 public:
  OdsSource(std::string_view content, std::uint64_t part_limit) : archive_(open(content)), part_limit_(part_limit) {
    const std::uint64_t count = archive_.entry_count();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (archive_.entry(i).name == "content.xml") part_ = i;
    }
    if (!part_) throw WorkbookReadError("o arquivo ODS não tem content.xml");
    OdsHandler scan;
    parse(scan);
    names_ = std::move(scan.names);
    extents_ = std::move(scan.extents);
    blocks_ = std::move(scan.blocks);
    kept_ = std::move(scan.kept);
  }

  std::vector<std::string> sheet_names() const override { return names_; }

  SourceSheet read_sheet(std::size_t index, ViewBudget& budget) override {
    SourceSheet sheet;
    if (index >= extents_.size()) throw WorkbookReadError("aba inexistente");
    const Extent& extent = extents_[index];
    if (!extent.has_values) return sheet;
    sheet.has_values = true;
    // Extents are clamped below kPositionLimit, which fits 32 bits.
    sheet.first_row = static_cast<std::uint32_t>(extent.first_row);
    sheet.first_column = static_cast<std::uint32_t>(extent.first_column);
    sheet.last_row = static_cast<std::uint32_t>(extent.last_row);
    sheet.last_column = static_cast<std::uint32_t>(extent.last_column);
    const ShownArea shown =
        budget.shown(extent.last_row - extent.first_row + 1, extent.last_column - extent.first_column + 1);
    if (kept_[index]) {
      // The scan kept this window: no second pass over the document.
      for (const CellBlock& block : blocks_[index]) {
        expand_block(block.cell, block.cell.row, block.last_row, block.cell.column, block.last_column, extent.first_row,
                     extent.first_column, shown.rows, shown.columns, budget, sheet.cells);
      }
      return sheet;
    }
    OdsHandler collect(index, extent, shown, budget);
    try {
      parse(collect);
    } catch (const SheetDone&) {
    }
    sheet.cells = std::move(collect.cells);
    return sheet;
  }

 private:
  static zip::Archive open(std::string_view content) {
    try {
      return zip::Archive(content);
    } catch (const zip::ZipError& failure) {
      throw WorkbookReadError(fmt::format("o pacote ODS está danificado ({})", failure.what()));
    }
  }

  void parse(OdsHandler& handler) {
    XmlStream stream(handler, "content.xml");
    try {
      archive_.read_entry_chunks(*part_, part_limit_, [&](std::string_view chunk) { stream.feed(chunk, false); });
      stream.feed({}, true);
    } catch (const SheetDone&) {
      throw;
    } catch (const XmlError& failure) {
      throw WorkbookReadError(failure.what());
    } catch (const zip::EntryTooLarge&) {
      throw WorkbookReadError("content.xml excede o tamanho permitido");
    } catch (const zip::ZipError& failure) {
      throw WorkbookReadError(fmt::format("o pacote ODS está danificado ({})", failure.what()));
    }
  }

  zip::Archive archive_;
  std::uint64_t part_limit_;
  std::optional<std::uint64_t> part_;
  std::vector<std::string> names_;
  std::vector<Extent> extents_;
  std::vector<std::vector<CellBlock>> blocks_;
  std::vector<bool> kept_;
};

}  // namespace

std::string ods_formula_text(std::string_view stored) {
  const auto colon = stored.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < stored.size() && stored[colon + 1] == '=') {
    const std::string_view prefix = stored.substr(0, colon);
    const bool namespace_prefix = std::all_of(prefix.begin(), prefix.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (namespace_prefix) return std::string(stored.substr(colon + 2));
  }
  if (!stored.empty() && stored.front() == '=') return std::string(stored.substr(1));
  return std::string(stored);
}

std::unique_ptr<WorkbookSource> open_ods_workbook(std::string_view content, std::uint64_t part_limit) {
  return std::make_unique<OdsSource>(content, part_limit);
}

}  // namespace qv::spreadsheet
