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
  // Sheet `index`: its used range, and the cells inside `rows` x `columns`
  // positions from the range's first row and column. Throws
  // SheetValuesError when a value cannot be read, WorkbookReadError for
  // anything else.
  virtual SourceSheet read_sheet(std::size_t index, std::uint32_t rows, std::uint32_t columns) = 0;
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
