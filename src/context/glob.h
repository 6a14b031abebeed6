// Glob patterns: "*" matches any run of characters, "?" one character; in a
// path pattern "*" and "?" stop at "/" and a "**" segment matches any number
// of folder levels. Matching is against the whole text, byte for byte.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::context {

class GlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GlobPattern {
 public:
  enum class Mode { Text, Path };

  // Throws GlobError for a pattern that cannot compile ("***", or "**"
  // inside a path segment).
  static GlobPattern compile(std::string_view pattern, Mode mode = Mode::Text);
  // A pattern whose first part is a literal text that may itself hold glob
  // characters (a folder named by a variable), followed by a glob.
  static GlobPattern with_literal_prefix(std::string_view literal, std::string_view glob, Mode mode);

  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  enum class Kind { Literal, AnyRun, AnyOne, AnyLevels };
  struct Token {
    Kind kind;
    std::string literal;
  };

  static void append_glob(std::vector<Token>& tokens, std::string_view pattern, Mode mode);
  bool match_from(std::size_t token, std::string_view text) const;

  std::string source_;
  Mode mode_ = Mode::Text;
  std::vector<Token> tokens_;
};

}  // namespace qv::context
