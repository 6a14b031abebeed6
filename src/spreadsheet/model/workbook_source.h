// What the compatibility reading asks of a workbook, whatever its format:
// the sheet names, and per sheet the used range of its values with the cells
// of a window anchored at that range's first row and column. Each legacy
// format (XLS, XLSB, ODS) and the SpreadsheetML package answer through this one
// interface, so the grid built from it is the same for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::spreadsheet {

// A failure of a workbook reader, in its own words; the caller wraps it in
// the message of the step that failed.
class WorkbookReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sheet's values, rather than its formulas, could not be read.
class SheetValuesError : public WorkbookReadError {
 public:
  using WorkbookReadError::WorkbookReadError;
};

// The window of a sheet that the grid shows, from the first row and column
// of its values. A reader that can only stream a workbook from its start
// keeps that window of every sheet while it measures them.
inline constexpr std::uint32_t kShownRows = 2000;
inline constexpr std::uint32_t kShownColumns = 100;
// The positions the whole view shows, all sheets together.
inline constexpr std::uint64_t kViewCells = 100'000;
// The bytes of text (values' texts and formulas) that the shown cells may
// hold together. One stored text can stand behind every shown position (a
// cell repeated over rows and columns, a shared string, a shared formula),
// so the cell count alone does not bound the view. Each text is written up
// to three times in the answer (the grid text, the value and the computed
// value), and at this size a view still fits the largest message the
// application hands to its page (256 MiB).
inline constexpr std::uint64_t kViewTextBytes = 64ull << 20;

// The shown cells' texts passed kViewTextBytes: the view cannot be built.
class ViewTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows and columns of a used range that the view shows.
struct ShownArea {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
};

// What the rest of a view may still hold: shown positions and bytes of
// text. The readers take from it only for cells inside the shown area, so
// that what a file declares beyond the view costs nothing but its
// measuring.
class ViewBudget {
 public:
  explicit ViewBudget(std::uint64_t cells = kViewCells, std::uint64_t text_bytes = kViewTextBytes)
      : cells_(cells), text_bytes_(text_bytes), text_limit_(text_bytes) {}

  std::uint64_t cells() const { return cells_; }

  // A used range of `height` x `width`: at most kShownColumns columns, and
  // at most kShownRows rows and as many as the cells left fill whole.
  ShownArea shown(std::uint64_t height, std::uint64_t width) const;

  // The shown area of a sheet is spent, whatever its cells hold.
  void spend_cells(std::uint64_t count) { cells_ = count >= cells_ ? 0 : cells_ - count; }

  // Counts the text of one shown position; throws ViewTooLarge once the
  // view's texts together pass the allowance.
  void spend_text(std::uint64_t bytes);

 private:
  std::uint64_t cells_;
  std::uint64_t text_bytes_;
  std::uint64_t text_limit_;
};

enum class SourceValueKind {
  Empty,
  Integer,
  Float,
  Text,
  Boolean,
  DateTime,     // a serial number as the workbook stores it
  IsoDateTime,  // text, as stored
  IsoDuration,  // text, as stored
  Error,        // text: one of the eight error texts
};

struct SourceCell {
  std::uint32_t row = 0;     // zero-based sheet position
  std::uint32_t column = 0;  // zero-based sheet position
  SourceValueKind kind = SourceValueKind::Empty;
  std::int64_t integer = 0;
  double number = 0;     // Float and DateTime
  std::string text;      // Text, IsoDateTime, IsoDuration, Error
  bool boolean = false;  // Boolean
  std::string formula;   // without the leading "="; empty: no formula
};

struct SourceSheet {
  // The smallest rectangle holding every non-empty value (zero-based).
  bool has_values = false;
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
  // The cells with a value or a formula inside the window asked for, in no
  // particular order; a later entry for the same position replaces an
  // earlier one.
  std::vector<SourceCell> cells;
};

class WorkbookSource {
 public:
  virtual ~WorkbookSource() = default;
  // Every sheet, hidden ones included, in workbook order.
  virtual std::vector<std::string> sheet_names() const = 0;
  // Sheet `index`: its used range, and the cells of the area that `budget`
  // shows of it (budget.shown of the range's height and width), from the
  // range's first row and column. The texts and formulas of those cells are
  // spent from `budget`, whose cells are left to the caller. Throws
  // SheetValuesError when a value cannot be read, ViewTooLarge past the
  // text allowance, WorkbookReadError for anything else.
  virtual SourceSheet read_sheet(std::size_t index, ViewBudget& budget) = 0;
};

// Whether a number format code shows a date or a time: a built-in date or
// time format id, or a code with d, m, y, h or s outside quoted text and
// brackets.
bool is_date_format_id(std::uint32_t id);
bool is_date_format_code(std::string_view code);

// The display text of a stored error code, "#GETTING_DATA" as "#DATA!";
// empty when `text` is none of the eight error texts.
std::string_view error_display_text(std::string_view text);

}  // namespace qv::spreadsheet
