#include "workspace_search/required_literal.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace qv::search {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a byte can stand in a run as itself under the given case mode.
// With Unicode case folding on, k and s also match the Kelvin sign and the
// long s, and no other ASCII byte has a partner outside ASCII.
bool usable(char c, bool caseless) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return false;
  if (!caseless) return true;
  const char lower = text::ascii_lower(c);
  return lower != 'k' && lower != 's';
}

// Runs of consecutive single characters that every match holds. An atom is
// one matched item (a character, a class, a group); a quantifier acts on the
// atom just before it.
class Runs {
 public:
  explicit Runs(bool caseless) : caseless_(caseless) {}

  void literal(char c) {
    if (!usable(c, caseless_)) {
      other();
      return;
    }
    current_.push_back(c);
    last_in_run_ = true;
  }
  // Any atom that is not one literal character: a class, a group, an
  // escape for a character or a set, an anchor.
  void other() {
    end();
    last_in_run_ = false;
  }
  // A quantifier that may leave its atom out ("*", "?", "{n,m}" of any n).
  void optional_repeat() {
    if (last_in_run_) current_.pop_back();
    other();
  }
  // "+": the atom is there, but what follows it need not touch it.
  void repeat() { other(); }
  std::string best() {
    end();
    return best_;
  }

 private:
  void end() {
    if (current_.size() > best_.size()) best_ = current_;
    current_.clear();
  }

  bool caseless_;
  bool last_in_run_ = false;
  std::string current_;
  std::string best_;
};

// What one backslash sequence outside a class stands for.
struct Escape {
  enum class Kind {
    Literal,  // `c` itself
    Other,    // a character given by code, a set, an assertion
    Ignored,  // "\E" outside a quote: nothing at all, not even an atom
    Unknown,  // not read here: the pattern is not gated
  };
  Kind kind = Kind::Unknown;
  char c = 0;
  std::size_t length = 0;
};

// Length of "{...}" starting at `i`, or 0 when it is not closed.
std::size_t braced_length(std::string_view p, std::size_t i) {
  if (i >= p.size() || p[i] != '{') return 0;
  const std::size_t close = p.find('}', i);
  return close == std::string_view::npos ? 0 : close - i + 1;
}

Escape read_escape(std::string_view p, std::size_t i) {
  using Kind = Escape::Kind;
  if (i + 1 >= p.size()) return {};
  const char d = p[i + 1];
  const auto u = static_cast<unsigned char>(d);
  // A character of another script or a control: never part of a run. The
  // further bytes of a multi-byte character are read as bytes that end it.
  if (u >= 0x7F || u <= 0x20) return {Kind::Other, 0, 2};
  if (!is_ascii_letter(d) && !is_digit(d)) return {Kind::Literal, d, 2};
  std::size_t n = 2;
  switch (d) {
    case 'E': return {Kind::Ignored, 0, 2};
    case 'x':
      if (const std::size_t braced = braced_length(p, i + 2)) return {Kind::Other, 0, 2 + braced};
      while (n < 4 && i + n < p.size() && is_hex_digit(p[i + n])) ++n;
      return {Kind::Other, 0, n};
    case '0':
      while (n < 4 && i + n < p.size() && p[i + n] >= '0' && p[i + n] <= '7') ++n;
      return {Kind::Other, 0, n};
    case 'o': {
      const std::size_t braced = braced_length(p, i + 2);
      return braced ? Escape{Kind::Other, 0, 2 + braced} : Escape{};
    }
    case 'c': return i + 2 < p.size() ? Escape{Kind::Other, 0, 3} : Escape{};
    case 'N':
    case 'p':
    case 'P':
      if (const std::size_t braced = braced_length(p, i + 2)) return {Kind::Other, 0, 2 + braced};
      if (d == 'N') return {Kind::Other, 0, 2};
      return i + 2 < p.size() ? Escape{Kind::Other, 0, 3} : Escape{};
    default: break;
  }
  // Escapes of one letter for a character, a set or an assertion.
  static constexpr std::string_view kSingle = "aefnrtdDsSwWhHvVRXbBAZzG";
  if (kSingle.find(d) != std::string_view::npos) return {Kind::Other, 0, 2};
  // "\Q" quotes, digits are back-references or octal codes; the rest are
  // refused by the engine or carry meanings not read here.
  return {};
}

// Just past a bracketed class starting at `i` (the "["), or nothing when
// its end cannot be told.
std::optional<std::size_t> skip_class(std::string_view p, std::size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is literal
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size() || p[i + 1] == 'Q') return std::nullopt;
      i += p[i + 1] == 'c' ? 3 : 2;  // "\c" takes the next character, "]" too
      continue;
    }
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        i = end + 2;
        continue;
      }
    }
    if (p[i] == ']') return i + 1;
    ++i;
  }
  return std::nullopt;
}

// Just past the group whose "(" is at `i`, or nothing when its end cannot
// be told.
std::optional<std::size_t> skip_group(std::string_view p, std::size_t i) {
  int depth = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size() || p[i + 1] == 'Q') return std::nullopt;
      i += p[i + 1] == 'c' ? 3 : 2;
      continue;
    }
    if (c == '[') {
      const auto end = skip_class(p, i);
      if (!end) return std::nullopt;
      i = *end;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return std::nullopt;
}

// Length of a counted repeat at `i` ("{2}", "{1,3}", "{,3}", "{ 2 }"), or 0
// when the brace is an ordinary character. Spaces and a missing lower bound
// are taken as a repeat whether or not this engine's version reads them so:
// a repeat only shortens the run.
std::size_t counted_repeat_length(std::string_view p, std::size_t i) {
  std::size_t k = i + 1;
  while (k < p.size() && (is_digit(p[k]) || p[k] == ',' || p[k] == ' ')) ++k;
  return k < p.size() && p[k] == '}' ? k - i + 1 : 0;
}

std::optional<std::string> pattern_literal(std::string_view p, bool caseless) {
  // Inline options and verbs change how the rest reads.
  for (std::size_t at = p.find('('); at != std::string_view::npos; at = p.find('(', at + 1)) {
    if (at + 1 < p.size() && p[at + 1] == '*') return std::nullopt;
    if (at + 2 < p.size() && p[at + 1] == '?' && p[at + 2] != ':') return std::nullopt;
  }

  Runs runs(caseless);
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '\\': {
        const Escape escape = read_escape(p, i);
        switch (escape.kind) {
          case Escape::Kind::Literal: runs.literal(escape.c); break;
          case Escape::Kind::Other: runs.other(); break;
          case Escape::Kind::Ignored: break;
          case Escape::Kind::Unknown: return std::nullopt;
        }
        i += escape.length;
        continue;
      }
      case '[': {
        const auto end = skip_class(p, i);
        if (!end) return std::nullopt;
        runs.other();
        i = *end;
        continue;
      }
      case '(': {
        const auto end = skip_group(p, i);
        if (!end) return std::nullopt;
        runs.other();
        i = *end;
        continue;
      }
      case ')':
      case '|': return std::nullopt;
      case '{': {
        if (const std::size_t length = counted_repeat_length(p, i)) {
          runs.optional_repeat();
          i += length;
        } else {
          runs.other();
          ++i;
        }
        continue;
      }
      case '*':
      case '?': runs.optional_repeat(); break;
      case '+': runs.repeat(); break;
      case '.':
      case '^':
      case '$':
      case '}':
      case ']':
      case '#': runs.other(); break;
      default: runs.literal(c);
    }
    ++i;
  }
  return runs.best();
}

std::string query_literal(std::string_view query, bool caseless) {
  // Case-sensitive, every byte stands for itself, those of other scripts too.
  if (!caseless) return std::string(query);
  Runs runs(caseless);
  for (const char c : query) runs.literal(c);
  return runs.best();
}

// Offset of the first `c` in [from, end) of `text`, or npos.
std::size_t find_byte(std::string_view text, char c, std::size_t from, std::size_t end) {
  if (from >= end) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + from, c, end - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// Candidates are looked for a window at a time, and the next one of each
// case is kept until it is passed: a case that is absent then costs one scan
// of the window, not one scan of the rest of the text for every candidate of
// the other case.
constexpr std::size_t kCaselessWindow = 4096;

std::size_t find_caseless(std::string_view text, std::string_view needle, std::size_t from) {
  // Anchored on a byte without case when there is one, so one memchr finds
  // every candidate; else on the first letter in either case.
  std::size_t anchor = 0;
  while (anchor < needle.size() && is_ascii_letter(needle[anchor])) ++anchor;
  const bool plain_anchor = anchor < needle.size();
  if (!plain_anchor) anchor = 0;
  const char a = needle[anchor];
  const char other = static_cast<char>(a ^ 0x20);
  const std::size_t tail = needle.size() - anchor;
  std::size_t at = from + anchor;
  while (at < text.size()) {
    const std::size_t window_end = std::min(text.size(), at + kCaselessWindow);
    std::size_t hit = find_byte(text, a, at, window_end);
    std::size_t hit_other = plain_anchor ? std::string_view::npos : find_byte(text, other, at, window_end);
    for (;;) {
      const std::size_t pos = std::min(hit, hit_other);
      if (pos == std::string_view::npos) break;
      if (pos + tail > text.size()) return std::string_view::npos;
      const std::size_t start = pos - anchor;
      if (text::equals_ignoring_ascii_case(text.substr(start, needle.size()), needle)) return start;
      if (pos == hit) {
        hit = find_byte(text, a, pos + 1, window_end);
      } else {
        hit_other = find_byte(text, other, pos + 1, window_end);
      }
    }
    at = window_end;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t RequiredLiteral::find_in(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::string_view::npos;
  if (caseless) return find_caseless(text, bytes, from);
  const void* hit = ::memmem(text.data() + from, text.size() - from, bytes.data(), bytes.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

std::optional<RequiredLiteral> required_literal(std::string_view query, bool regex, bool caseless) {
  std::string bytes;
  if (regex) {
    auto found = pattern_literal(query, caseless);
    if (!found) return std::nullopt;
    bytes = std::move(*found);
  } else {
    bytes = query_literal(query, caseless);
  }
  if (bytes.empty()) return std::nullopt;
  // Without letters, case does not matter and the plain search is faster.
  bool letters = false;
  for (const char c : bytes) letters = letters || is_ascii_letter(c);
  return RequiredLiteral{std::move(bytes), caseless && letters};
}

}  // namespace qv::search
