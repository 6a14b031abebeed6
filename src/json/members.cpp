#include "json/members.h"

namespace qv {

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::int64_t> json_int64_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  if (!found) return std::nullopt;
  if (found->is_number_unsigned()) {
    const std::uint64_t number = found->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace qv
