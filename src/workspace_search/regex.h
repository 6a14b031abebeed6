// A compiled PCRE2 pattern (UTF, JIT when available) shared read-only by
// every thread of a search, and the per-thread scratch its matches need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::search {

struct RegexFlags {
  bool caseless = false;
  bool multiline = false;  // "^" and "$" at every line
  bool dotall = false;
  bool ucp = true;  // Unicode classes, "\b" and case folding
  // Machine code for the pattern: worth its compile time only for a pattern
  // that is matched many times, not for one compiled to check its syntax.
  bool jit = true;
};

class Regex {
 public:
  // Compiles `pattern` in UTF mode with LF as the only newline. On failure
  // returns nothing and fills `error` with PCRE2's description and offset.
  static std::optional<Regex> compile(std::string_view pattern, const RegexFlags& flags, std::string* error);

  Regex() = default;

  // The leftmost match at or after `start`, as [begin, end) byte offsets.
  // `subject` must be valid UTF-8 and `start` on a character boundary. A
  // failure of the engine itself (match limit) ends the scan like no match.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject, std::size_t start = 0) const;
  bool matches(std::string_view subject) const { return find(subject).has_value(); }
  // For patterns of alternatives each wrapped in one capturing group: the
  // number (from 1) of the group that took part in the match, 0 for none.
  std::uint32_t matched_group(std::string_view subject) const;
  std::uint32_t capture_count() const;

  explicit operator bool() const { return code_ != nullptr; }

  // Compiles machine code for a pattern compiled without it, so that a
  // caller can do it while other work starts. No other thread may match
  // with the pattern (or its copies) until this returns. Where the system
  // refuses machine code, the pattern stays interpreted.
  void add_machine_code() noexcept;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<Code> code) : code_(std::move(code)) {}
  std::shared_ptr<Code> code_;
};

// Escapes every character with a meaning in a pattern so that it matches itself.
std::string escape_literal(std::string_view text);
// The escaped form of one code point for use inside a class or as a literal.
void append_code_point_escape(std::string& out, char32_t c);

}  // namespace qv::search
