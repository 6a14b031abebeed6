// Which profile names and which colour entries may enter the colour store.
// Token ids are dotted names of themed elements; colour values are limited to
// a few safe CSS forms (hexadecimal, rgb/rgba/hsl/hsla and a short list of
// colour names), so that nothing the page would evaluate as more than a
// colour (url(), var(), expressions) is ever stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "color_profiles/records.h"

namespace qv {

inline constexpr std::size_t kMaxColorProfileNameChars = 80;
inline constexpr std::size_t kMaxColorTokenIdBytes = 96;
inline constexpr std::size_t kMaxColorValueBytes = 64;
inline constexpr std::size_t kMaxColorTokensPerMode = 2048;

// The outcome of sorting one mode map.
struct SanitizedColorMap {
  ColorMap accepted;
  std::vector<std::string> unknown_token_ids;  // ascending byte order
  std::vector<std::string> invalid_value_ids;  // ascending byte order
};

// Takes the name as received; the caller stores it trimmed. Throws AppError.
void validate_color_profile_name(std::string_view name);

bool is_safe_color_value(std::string_view value);

bool is_valid_color_token_id(std::string_view id);

// Examines the first 2048 entries in token order; never refuses.
SanitizedColorMap sanitize_color_map(const ColorMap& map);

// The accepted maps of both modes, or a refusal (AppError) when any token id
// or value of either mode is turned away.
ColorModeColors validate_color_tokens(const ColorModeColors& colors);

}  // namespace qv
