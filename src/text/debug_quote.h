#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Quotes UTF-8 text the way diagnostic output of records shows it: in double
// quotes, with \" \\ \n \r \t \0 escaped and invisible characters (controls,
// format characters, separators other than the blank, unassigned code points)
// written as \u{hex}. Invalid UTF-8 bytes are shown as \u{fffd}.
std::string debug_quote(std::string_view text);

}  // namespace qv::text
