#include "spreadsheet/model/workbook_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qv::spreadsheet {

ShownArea ViewBudget::shown(std::uint64_t height, std::uint64_t width) const {
  const std::uint64_t columns = std::min<std::uint64_t>(width, kShownColumns);
  const std::uint64_t rows = columns == 0 ? std::min<std::uint64_t>(height, kShownRows)
                                          : std::min<std::uint64_t>({height, kShownRows, cells_ / columns});
  return ShownArea{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns)};
}

void ViewBudget::spend_text(std::uint64_t bytes) {
  if (bytes > text_bytes_) {
    throw ViewTooLarge(
        fmt::format("o texto das células mostradas ultrapassa o limite de {} bytes", text_limit_));
  }
  text_bytes_ -= bytes;
}

bool is_date_format_id(std::uint32_t id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

bool is_date_format_code(std::string_view code) {
  bool quoted = false;
  int brackets = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '[':
        ++brackets;
        break;
      case ']':
        if (brackets > 0) --brackets;
        break;
      case '\\':
      case '_':
      case '*':
        // The next character is shown literally (or used as padding).
        ++i;
        break;
      default:
        if (brackets == 0) {
          const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
          if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') return true;
        }
    }
  }
  return false;
}

std::string_view error_display_text(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kErrors = {"#DIV/0!", "#N/A",  "#NAME?", "#NULL!",
                                                              "#NUM!",   "#REF!", "#VALUE!"};
  for (std::string_view error : kErrors) {
    if (text == error) return error;
  }
  if (text == "#DATA!" || text == "#GETTING_DATA") return "#DATA!";
  return {};
}

}  // namespace qv::spreadsheet
