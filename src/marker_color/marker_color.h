// The marker colour that profiles and profile folders may carry: stored as
// "#" and six lower-case hexadecimal digits, or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kInvalidMarkerColorMessage =
    "O marcador precisa ser uma cor hexadecimal no formato #RRGGBB.";

// Absent or blank: no colour. "#RRGGBB" (any letter case, white space around
// it allowed): the colour trimmed, in lower case. Anything else throws the
// validation AppError above.
std::optional<std::string> validate_marker_color(const std::optional<std::string>& color);

}  // namespace qv
