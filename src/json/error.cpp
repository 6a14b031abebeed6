#include "json/error.h"

#include <fmt/format.h>

namespace qv::json {

Position position_at(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  const std::string_view before = text.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  return Position{line, index - line_start};
}

Error::Error(std::string reason, std::optional<Position> position)
    : reason_(std::move(reason)), position_(position) {
  text_ = position_ ? fmt::format("{} at line {} column {}", reason_, position_->line, position_->column) : reason_;
}

}  // namespace qv::json
