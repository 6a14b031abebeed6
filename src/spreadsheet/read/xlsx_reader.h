// Our reader of SpreadsheetML packages (XLSX, XLSM): the workbook's sheets
// with their cells, styles and layout records, read from the package bytes
// in memory.
//
// Memory stays bounded whatever the package declares: inflated bytes are
// counted while inflating, against a cap per part and one per package;
// worksheets and shared strings are streamed, and only the cells inside a
// window of each sheet are kept (a cell at XFD1048576 costs nothing but the
// extent it measures). Shared strings are kept only for the kept cells.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/model/workbook.h"
#include "spreadsheet/model/workbook_source.h"
#include "spreadsheet/ooxml/ooxml_error.h"
#include "spreadsheet/ooxml/spreadsheetml.h"

namespace qv::spreadsheet {

struct OoxmlLimits {
  // Parts read whole (workbook, relationships, styles, tables).
  std::uint64_t part_bytes = 64ull << 20;
  // Parts streamed (worksheets, shared strings).
  std::uint64_t streamed_part_bytes = 1ull << 30;
  // Everything inflated from one package.
  std::uint64_t package_bytes = 2ull << 30;
};

enum class OoxmlValueKind { Empty, Number, Boolean, Error, String, Date };

struct OoxmlCell {
  std::uint32_t row = 0;     // zero-based
  std::uint32_t column = 0;  // zero-based
  OoxmlValueKind kind = OoxmlValueKind::Empty;
  std::string text;  // strings, errors, booleans and dates as stored
  double number = 0;
  std::optional<std::string> formula;  // without "="; shared formulas expanded
  // A formula shared from another cell, not written out yet: an index into
  // the sheet's shared_formulas (resolve_shared_formulas).
  std::optional<std::uint32_t> shared_formula;
  std::optional<std::uint32_t> style;  // index into cellXfs
  // A shared string not looked up yet (resolve_shared_strings).
  std::optional<std::uint32_t> shared_string;
};

// A range with coordinates that may be missing (whole rows or columns).
struct OoxmlRange {
  std::optional<std::uint32_t> first_row, first_column, last_row, last_column;  // one-based
};

struct OoxmlRowRecord {
  std::uint32_t number = 0;  // one-based
  std::optional<double> height;
  bool hidden = false;
};

struct OoxmlColumnRecord {
  std::uint32_t number = 0;  // one-based
  std::optional<double> width;
  bool hidden = false;
};

struct OoxmlPane {
  std::optional<double> x_split, y_split;
  std::string state;
};

enum class OoxmlSheetState { Visible, Hidden, VeryHidden };

// Which cells of a sheet are kept: those whose zero-based position lies in
// the rectangle starting at (first_row, first_column).
struct OoxmlWindow {
  std::uint32_t first_row = 0;
  std::uint32_t first_column = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
};

// The formula text of the first cell of a shared formula, which the
// cells after it take with their references moved.
struct OoxmlSharedFormula {
  std::uint32_t row = 0, column = 0;
  std::string text;
};

struct OoxmlSheet {
  std::string name;
  std::string sheet_id;
  OoxmlSheetState state = OoxmlSheetState::Visible;
  // Highest one-based row and column numbers of any cell record (0: none).
  std::uint32_t max_row = 0;
  std::uint32_t max_column = 0;
  // The smallest rectangle holding every cell with a value (zero-based).
  bool has_values = false;
  std::uint32_t value_first_row = 0, value_first_column = 0, value_last_row = 0, value_last_column = 0;
  std::vector<OoxmlCell> cells;  // inside the window only, in document order
  // The shared formulas that kept cells take.
  std::vector<OoxmlSharedFormula> shared_formulas;
  std::vector<OoxmlRowRecord> row_records;
  std::vector<OoxmlColumnRecord> column_records;
  std::optional<double> default_row_height;
  std::optional<double> default_column_width;
  std::vector<OoxmlRange> merges;
  std::optional<OoxmlPane> pane;  // of the first sheet view
  std::optional<OoxmlRange> auto_filter;
  std::optional<OoxmlRange> first_table;
};

struct OoxmlBook {
  std::size_t sheet_count = 0;   // every worksheet the workbook lists
  std::vector<OoxmlSheet> sheets;  // the first `max_sheets` of them
  // The cell style of each cellXfs entry; nullopt when it gives nothing.
  std::vector<std::optional<SpreadsheetCellStyle>> styles;
};

struct OoxmlOptions {
  std::size_t max_sheets = 20;
  OoxmlWindow window{0, 0, 2000, 100};
  // When set, read_ooxml_book keeps of each sheet, in order, only the cells
  // of the area that the budget shows of its extent (from A1), spends that
  // area, and spends the texts, formulas and style texts of those cells,
  // throwing ViewTooLarge past the text allowance. Each reading starts from
  // the budget as given here.
  std::optional<ViewBudget> view;
  // The full reading: styles, layout records, strict element names and
  // numbers. Off, only values and formulas are read, elements are matched
  // by their local names and styles are not looked at.
  bool full = true;
  OoxmlLimits limits;
};

// Reads the package. Throws OoxmlError; any other exception is a fault of
// the reader.
OoxmlBook read_ooxml_book(std::string_view bytes, const OoxmlOptions& options = {});

// The workbook's sheet names, for a reading sheet by sheet.
class OoxmlPackage {
 public:
  OoxmlPackage(std::string_view bytes, const OoxmlOptions& options);
  ~OoxmlPackage();
  OoxmlPackage(const OoxmlPackage&) = delete;
  OoxmlPackage& operator=(const OoxmlPackage&) = delete;

  std::vector<std::string> sheet_names() const;
  // One sheet, cells inside `window`; shared strings and formulas left
  // unresolved until resolve_shared_strings and resolve_shared_formulas.
  OoxmlSheet read_sheet(std::size_t index, const OoxmlWindow& window);
  // Each text taken is spent from `budget` when one is given, before it is
  // copied.
  void resolve_shared_strings(std::vector<OoxmlSheet*> sheets, ViewBudget* budget = nullptr);
  std::vector<std::optional<SpreadsheetCellStyle>> read_styles();

 private:
  struct State;
  State* state_;
};

// Writes out the shared formulas of the sheet's cells, each spent from
// `budget` when one is given, and drops the sheet's shared formulas.
void resolve_shared_formulas(OoxmlSheet& sheet, ViewBudget* budget = nullptr);

}  // namespace qv::spreadsheet
