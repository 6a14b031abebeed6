// A run of bytes that every match of a query holds, read from the query
// without running it. A text that lacks the run has no match, so the
// matcher is spared texts (and the rest of texts) where it cannot find one:
// a pattern without a literal prefix otherwise tries every position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::search {

struct RequiredLiteral {
  std::string bytes;
  // A-Z and a-z stand for each other. Only letters whose case partners are
  // all ASCII are ever taken in this form (never k or s: the Kelvin sign and
  // the long s fold to them).
  bool caseless = false;

  // Offset of the first occurrence at or after `from`, or npos.
  std::size_t find_in(std::string_view text, std::size_t from = 0) const;
};

// The longest run a query's every match must contain, or nothing when the
// query holds none that can be told without compiling it (alternatives,
// inline options, quoting, only classes). `regex` false reads the query as
// literal text. Patterns are read conservatively: an escape that gives a
// character by its code or a set ends a run, and a construct that is not
// understood leaves the query without a run, so no text that could match is
// ever passed over.
std::optional<RequiredLiteral> required_literal(std::string_view query, bool regex, bool caseless);

}  // namespace qv::search
