#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qv::json {

// Line from 1; column = bytes read on that line (0 before the first byte).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

Position position_at(std::string_view text, std::size_t index);

// A failure of the JSON reader: the reason in the reader's wording and, when
// reading from text, where it arose. what() gives "reason at line L column C".
class Error : public std::exception {
 public:
  explicit Error(std::string reason, std::optional<Position> position = std::nullopt);

  const std::string& reason() const { return reason_; }
  const std::optional<Position>& position() const { return position_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string reason_;
  std::optional<Position> position_;
  std::string text_;
};

}  // namespace qv::json
