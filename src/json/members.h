// Readers and writers of optional members that many records share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace qv {

// The member `key` of an object; null when `value` is not an object or has no
// such member.
const Json* json_member(const Json& value, std::string_view key);

// The member `key` of an object as an integer that fits in 64 signed bits;
// none when absent, not an integer or out of that range.
std::optional<std::int64_t> json_int64_member(const Json& value, std::string_view key);

// An object with at least one member.
inline bool is_non_empty_object(const Json* value) { return value && value->is_object() && !value->empty(); }

// The value, or JSON null when absent.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace qv
