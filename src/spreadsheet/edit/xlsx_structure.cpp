#include "spreadsheet/edit/xlsx_structure.h"

#include <cctype>

#include "spreadsheet/read/xlsx_reader.h"

namespace qv::spreadsheet {
namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One side of a reference: "$B$2", "B", "$2".
struct RefPart {
  bool column_anchor = false, row_anchor = false;
  std::optional<std::uint32_t> column, row;  // zero-based

  std::string text() const {
    std::string out;
    if (column) out += (column_anchor ? "$" : "") + column_letters(*column);
    if (row) out += (row_anchor ? "$" : "") + std::to_string(*row + 1);
    return out;
  }
};

std::optional<RefPart> parse_part(std::string_view token) {
  RefPart part;
  std::size_t at = 0;
  if (at < token.size() && token[at] == '$') part.column_anchor = true, ++at;
  const std::size_t letters = at;
  while (at < token.size() && std::isalpha(static_cast<unsigned char>(token[at]))) ++at;
  if (at > letters) {
    if (at - letters > 3) return std::nullopt;
    std::uint32_t column = 0;
    for (std::size_t i = letters; i < at; ++i) {
      column = column * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(token[i])) - 'A' + 1);
    }
    if (column == 0 || column > kMaxColumns) return std::nullopt;
    part.column = column - 1;
  } else if (part.column_anchor) {
    // "$3": an anchored row alone.
    part.column_anchor = false;
    part.row_anchor = true;
  }
  if (at < token.size() && token[at] == '$') {
    if (part.row_anchor) return std::nullopt;
    part.row_anchor = true;
    ++at;
  }
  const std::size_t digits = at;
  while (at < token.size() && std::isdigit(static_cast<unsigned char>(token[at]))) ++at;
  if (at != token.size()) return std::nullopt;
  if (at > digits) {
    if (at - digits > 7) return std::nullopt;
    const std::uint32_t row = static_cast<std::uint32_t>(std::stoul(std::string(token.substr(digits))));
    if (row == 0 || row > kMaxRows) return std::nullopt;
    part.row = row - 1;
  } else if (part.row_anchor && !part.column) {
    return std::nullopt;
  }
  if (!part.column && !part.row) return std::nullopt;
  return part;
}

// The axis coordinate a part holds, when it holds one.
std::optional<std::uint32_t>& axis_of(RefPart& part, const LineShift& shift) {
  return shift.rows ? part.row : part.column;
}

// A reference (one part or two around a colon) moved; nothing when deleted.
std::optional<std::string> shift_parts(RefPart first, std::optional<RefPart> second, const LineShift& shift) {
  if (!second) {
    // A lone column or row is only a reference inside a range.
    if (!first.column || !first.row) return first.text();
    auto& at = axis_of(first, shift);
    const auto moved = shift.map(*at);
    if (!moved) return std::nullopt;
    at = *moved;
    return first.text();
  }
  auto& a = axis_of(first, shift);
  auto& b = axis_of(*second, shift);
  if (a && b) {
    const auto span = shift.map_span(std::min(*a, *b), std::max(*a, *b));
    if (!span) return std::nullopt;
    const bool ordered = *a <= *b;
    a = ordered ? span->first : span->second;
    b = ordered ? span->second : span->first;
  }
  return first.text() + ":" + second->text();
}

}  // namespace

std::optional<std::uint32_t> LineShift::map(std::uint32_t at) const {
  if (at < index) return at;
  if (insert) return at + count;
  if (at >= index + count) return at - count;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> LineShift::map_span(std::uint32_t first,
                                                                           std::uint32_t last) const {
  if (insert) return std::pair{*map(first), *map(last)};
  const std::uint32_t end = index + count;  // first line kept after the deleted ones
  const std::uint32_t new_first = first < index ? first : (first >= end ? first - count : index);
  if (last < index) return std::pair{new_first, last};
  if (last >= end) return std::pair{new_first, last - count};
  if (first >= index) return std::nullopt;  // wholly inside the deleted lines
  return std::pair{new_first, index - 1};
}

std::optional<std::string> shift_range_text(std::string_view text, const LineShift& shift) {
  const auto colon = text.find(':');
  const auto first = parse_part(text.substr(0, colon));
  if (!first) return std::string(text);
  std::optional<RefPart> second;
  if (colon != std::string_view::npos) {
    second = parse_part(text.substr(colon + 1));
    if (!second) return std::string(text);
  }
  return shift_parts(*first, second, shift);
}

std::string shift_formula(std::string_view formula, std::string_view sheet_name, const LineShift& shift) {
  std::string out;
  out.reserve(formula.size() + 8);
  const std::size_t n = formula.size();
  std::size_t i = 0;
  // Whether the reference about to be read names this sheet (or none).
  bool own = true;
  while (i < n) {
    const char c = formula[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < n) {
        if (formula[i] == '"' && i + 1 < n && formula[i + 1] == '"') {
          i += 2;
        } else if (formula[i++] == '"') {
          break;
        }
      }
      out.append(formula, start, i - start);
      own = true;
      continue;
    }
    if (c == '\'') {
      const std::size_t start = i++;
      std::string name;
      while (i < n) {
        if (formula[i] == '\'' && i + 1 < n && formula[i + 1] == '\'') {
          name += '\'';
          i += 2;
        } else if (formula[i] == '\'') {
          ++i;
          break;
        } else {
          name += formula[i++];
        }
      }
      out.append(formula, start, i - start);
      if (i < n && formula[i] == '!') {
        own = name == sheet_name;
        out += '!';
        ++i;
      }
      continue;
    }
    const bool starts =
        (c == '$' || is_name_char(c)) && !(i > 0 && (is_name_char(formula[i - 1]) || formula[i - 1] == '$'));
    if (!starts) {
      out += c;
      ++i;
      if (c != ':') own = true;
      continue;
    }
    std::size_t end = i;
    while (end < n && (is_name_char(formula[end]) || formula[end] == '$')) ++end;
    const std::string_view token = formula.substr(i, end - i);
    if (end < n && formula[end] == '!') {
      own = token == sheet_name;
      out.append(token);
      out += '!';
      i = end + 1;
      continue;
    }
    const bool call = end < n && formula[end] == '(';
    std::optional<RefPart> first = call ? std::nullopt : parse_part(token);
    std::optional<RefPart> second;
    std::size_t stop = end;
    if (first && end < n && formula[end] == ':') {
      std::size_t second_end = end + 1;
      while (second_end < n && (is_name_char(formula[second_end]) || formula[second_end] == '$')) ++second_end;
      second = parse_part(formula.substr(end + 1, second_end - end - 1));
      if (second) stop = second_end;
    }
    // A column or row alone stands only in a range (A:C, 2:5); a cell needs
    // both.
    const bool reference = first && (second || (first->column && first->row));
    if (reference && own) {
      const auto moved = shift_parts(*first, second, shift);
      out += moved ? *moved : "#REF!";
    } else {
      out.append(formula, i, stop - i);
    }
    i = stop;
    own = true;
  }
  return out;
}

}  // namespace qv::spreadsheet
