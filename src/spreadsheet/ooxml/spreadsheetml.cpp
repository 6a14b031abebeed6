#include "spreadsheet/ooxml/spreadsheetml.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace qv::spreadsheet {
namespace {

// ECMA-376 Part 1, 18.8.27: the default indexed colours 0 to 63.
constexpr std::array<std::uint32_t, 64> kIndexedPalette{
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x000000, 0xFFFFFF, 0xFF0000,
    0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080,
    0xC0C0C0, 0x808080, 0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF, 0x000080,
    0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF, 0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99,
    0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99, 0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699,
    0x969696, 0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333};

// ECMA-376 Part 1, 18.8.30: the built-in number formats.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 28> kBuiltinFormats{{
    {0, "General"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ?\?/?\?"},
    {14, "mm-dd-yy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yy h:mm"},
    {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[Red](#,##0)"},
    {39, "#,##0.00;(#,##0.00)"},
    {40, "#,##0.00;[Red](#,##0.00)"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mmss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
}};

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Letters (1-3, upper case) to a zero-based column; false beyond XFD.
bool letters_to_column(std::string_view letters, std::uint32_t& column) {
  if (letters.empty() || letters.size() > 3) return false;
  std::uint32_t n = 0;
  for (const char c : letters) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!is_upper(upper)) return false;
    n = n * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
  }
  if (n > kMaxColumns) return false;
  column = n - 1;
  return true;
}

bool digits_to_row(std::string_view digits, std::uint32_t& row) {
  if (digits.empty() || digits.size() > 7) return false;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n == 0 || n > kMaxRows) return false;
  row = n - 1;
  return true;
}

}  // namespace

std::string indexed_color_text(std::uint32_t index) {
  const std::uint32_t rgb = index < kIndexedPalette.size() ? kIndexedPalette[index] : 0;
  return fmt::format("#{:06X}", rgb);
}

std::optional<std::string_view> builtin_number_format(std::uint32_t id) {
  for (const auto& [key, code] : kBuiltinFormats) {
    if (key == id) return code;
  }
  return std::nullopt;
}

std::string column_letters(std::uint32_t column) {
  std::string out;
  // Widened so that the largest column does not wrap to zero.
  std::uint64_t n = static_cast<std::uint64_t>(column) + 1;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return out;
}

bool parse_cell_reference(std::string_view text, std::uint32_t& row, std::uint32_t& column) {
  std::size_t split = 0;
  while (split < text.size() && std::isalpha(static_cast<unsigned char>(text[split]))) ++split;
  return letters_to_column(text.substr(0, split), column) && digits_to_row(text.substr(split), row);
}

std::string translate_formula(std::string_view formula, std::int64_t row_offset, std::int64_t column_offset) {
  std::string out;
  out.reserve(formula.size() + 8);
  std::size_t i = 0;
  const std::size_t n = formula.size();
  while (i < n) {
    const char c = formula[i];
    // String literals and quoted sheet names are copied as they are.
    if (c == '"' || c == '\'') {
      const std::size_t start = i++;
      while (i < n) {
        if (formula[i] == c) {
          if (i + 1 < n && formula[i + 1] == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      out.append(formula, start, i - start);
      continue;
    }
    // A name or reference starts where the previous character is no name
    // character.
    if (!(c == '$' || std::isalnum(static_cast<unsigned char>(c))) ||
        (i > 0 && (is_name_char(formula[i - 1]) || formula[i - 1] == '$'))) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && (is_name_char(formula[end]) || formula[end] == '$')) ++end;
    const std::string_view token = formula.substr(i, end - i);
    // Function names and sheet prefixes are not references.
    const bool followed_by_call_or_sheet = end < n && (formula[end] == '(' || formula[end] == '!');
    std::size_t at = 0;
    bool column_anchor = at < token.size() && token[at] == '$';
    if (column_anchor) ++at;
    std::size_t letters_end = at;
    while (letters_end < token.size() && std::isalpha(static_cast<unsigned char>(token[letters_end]))) ++letters_end;
    std::size_t digits_at = letters_end;
    bool row_anchor = digits_at < token.size() && token[digits_at] == '$';
    if (row_anchor) ++digits_at;
    std::size_t digits_end = digits_at;
    while (digits_end < token.size() && is_digit(token[digits_end])) ++digits_end;
    std::uint32_t row = 0, column = 0;
    const bool has_letters = letters_end > at;
    const bool has_digits = digits_end > digits_at;
    const bool whole = digits_end == token.size();
    if (!followed_by_call_or_sheet && whole) {
      const bool cell = has_letters && has_digits && letters_to_column(token.substr(at, letters_end - at), column) &&
                        digits_to_row(token.substr(digits_at, digits_end - digits_at), row);
      // Whole columns (A:B) and rows (1:3) appear next to a colon.
      const bool beside_colon = (i > 0 && formula[i - 1] == ':') || (end < n && formula[end] == ':');
      const bool column_only = has_letters && !has_digits && !row_anchor && beside_colon &&
                               letters_to_column(token.substr(at, letters_end - at), column);
      const bool row_only = !has_letters && has_digits && beside_colon &&
                            digits_to_row(token.substr(digits_at, digits_end - digits_at), row);
      if (row_only && column_anchor) {
        // "$3" of a whole-row range anchors the row.
        column_anchor = false;
        row_anchor = true;
      }
      if (cell || column_only || row_only) {
        std::string moved;
        if (cell || column_only) {
          std::int64_t moved_column = column + (column_anchor ? 0 : column_offset);
          if (moved_column < 0 || moved_column >= kMaxColumns) return std::string(formula);
          if (column_anchor) moved.push_back('$');
          moved += column_letters(static_cast<std::uint32_t>(moved_column));
        }
        if (cell || row_only) {
          std::int64_t moved_row = row + (row_anchor ? 0 : row_offset);
          if (moved_row < 0 || moved_row >= kMaxRows) return std::string(formula);
          if (row_anchor) moved.push_back('$');
          moved += std::to_string(moved_row + 1);
        }
        out += moved;
        i = end;
        continue;
      }
    }
    out.append(token);
    i = end;
  }
  return out;
}

}  // namespace qv::spreadsheet
