#include "spreadsheet/workbook.h"

#include <fmt/format.h>

namespace qv {

std::string spreadsheet_cell_key(std::uint64_t row, std::uint64_t column) { return fmt::format("{}:{}", row, column); }

}  // namespace qv
