// Strict JSON reader. It accepts exactly one JSON value followed only by
// blanks, tabs and line breaks; refuses a byte-order mark, control characters
// in strings, invalid UTF-8, lone surrogates and nesting deeper than 127, and
// words every refusal the way the serde reader does ("EOF while parsing a
// value", "trailing characters", "expected `,` or `}`" ...), with the line and
// column where reading stopped.
//
// Non-negative integers become unsigned numbers, negative ones signed numbers;
// integers beyond 64 bits and anything with a fraction or exponent become
// floating point. A duplicate key keeps its first place and the last value; the
// duplicates are reported so that record decoding can refuse them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/json.h"

namespace qv::json {

using PathElement = std::variant<std::size_t, std::string>;
using Path = std::vector<PathElement>;

struct DuplicateKey {
  Path object;
  std::string key;
  std::size_t offset;  // where the reader stood after the repeated key
};

struct Document {
  Json value;
  std::vector<DuplicateKey> duplicates;
};

// Throws Error.
Document parse_document(std::string_view text);
Json parse(std::string_view text);

// Byte range of the value at `path` in `text`, which must hold valid JSON.
// For a path ending in an object key, key_end is where the reader stands after
// that key (at the colon). The last occurrence of a repeated key is used.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t key_end = 0;
};
Span locate(std::string_view text, const Path& path);

}  // namespace qv::json
