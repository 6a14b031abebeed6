#include "marker_color/marker_color.h"

#include "errors/app_error.h"
#include "text/unicode.h"

namespace qv {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> validate_marker_color(const std::optional<std::string>& color) {
  if (!color) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*color);
  if (trimmed.empty()) return std::nullopt;
  bool valid = trimmed.size() == 7 && trimmed[0] == '#';
  for (std::size_t i = 1; valid && i < trimmed.size(); ++i) valid = is_hex_digit(trimmed[i]);
  if (!valid) throw validation_error(kInvalidMarkerColorMessage);
  std::string normalised(trimmed);
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalised;
}

}  // namespace qv
