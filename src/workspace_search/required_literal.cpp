#include "workspace_search/required_literal.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace qv::search {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a byte can stand in a run as itself under the given case mode.
bool usable(char c, bool caseless) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return false;
  if (!caseless) return true;
  const char lower = text::ascii_lower(c);
  return lower != 'k' && lower != 's';
}

class Runs {
 public:
  explicit Runs(bool caseless) : caseless_(caseless) {}

  void literal(char c) {
    if (!usable(c, caseless_)) {
      end();
      return;
    }
    current_.push_back(c);
    last_is_literal_ = true;
  }
  // Anything that is not a literal character: a class, a group, an anchor.
  void other() {
    end();
    last_is_literal_ = false;
  }
  // A quantifier that may leave the atom before it out ("*", "?", "{").
  void optional_repeat() {
    if (last_is_literal_ && !current_.empty()) current_.pop_back();
    other();
  }
  // "+": the atom is there, but what follows it need not touch it.
  void repeat() {
    end();
    last_is_literal_ = false;
  }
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
  bool last_is_literal_ = false;
  std::string current_;
  std::string best_;
};

// End of a bracketed class starting at `i` (the "["), just past its "]".
std::size_t skip_class(std::string_view p, std::size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is literal
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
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
  return p.size();
}

// Just past a counted repeat ("{2}", "{1,3}", "{2,}") starting at `i`, or
// `i` when the brace is an ordinary character.
std::size_t skip_counted_repeat(std::string_view p, std::size_t i) {
  std::size_t k = i + 1;
  while (k < p.size() && ((p[k] >= '0' && p[k] <= '9') || p[k] == ',')) ++k;
  return k < p.size() && p[k] == '}' && k > i + 1 ? k + 1 : i;
}

std::optional<std::string> pattern_literal(std::string_view p, bool caseless) {
  // Inline options and verbs change how the rest reads; "\Q" quotes.
  for (std::size_t at = p.find('('); at != std::string_view::npos; at = p.find('(', at + 1)) {
    if (at + 1 < p.size() && p[at + 1] == '*') return std::nullopt;
    if (at + 2 < p.size() && p[at + 1] == '?' && p[at + 2] != ':') return std::nullopt;
  }
  if (p.find("\\Q") != std::string_view::npos) return std::nullopt;

  Runs runs(caseless);
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      const char d = p[i + 1];
      const auto u = static_cast<unsigned char>(d);
      const bool punctuation = u > 0x20 && u < 0x7F && !is_ascii_letter(d) && !(d >= '0' && d <= '9');
      if (depth == 0) {
        if (punctuation) {
          runs.literal(d);
        } else {
          runs.other();
        }
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      if (depth == 0) runs.other();
      i = skip_class(p, i);
      continue;
    }
    if (c == '(') {
      if (depth == 0) runs.other();
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth == 0) return std::nullopt;
      --depth;
      ++i;
      continue;
    }
    if (c == '|') {
      if (depth == 0) return std::nullopt;
      ++i;
      continue;
    }
    if (depth > 0) {
      ++i;
      continue;
    }
    if (c == '{') {
      // A counted repeat may allow none; an ordinary brace only ends the run.
      runs.optional_repeat();
      i = std::max(i + 1, skip_counted_repeat(p, i));
      continue;
    }
    switch (c) {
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
  if (depth != 0) return std::nullopt;
  return runs.best();
}

std::string query_literal(std::string_view query, bool caseless) {
  // Case-sensitive, every byte stands for itself, those of other scripts too.
  if (!caseless) return std::string(query);
  Runs runs(caseless);
  for (const char c : query) runs.literal(c);
  return runs.best();
}

std::size_t find_caseless(std::string_view text, std::string_view needle, std::size_t from) {
  // Anchored on a byte without case when there is one, so one memchr finds
  // every candidate; else on the first letter in either case.
  std::size_t anchor = 0;
  while (anchor < needle.size() && is_ascii_letter(needle[anchor])) ++anchor;
  const bool plain_anchor = anchor < needle.size();
  if (!plain_anchor) anchor = 0;
  const char a = needle[anchor];
  const char other = static_cast<char>(a ^ 0x20);
  const char* data = text.data();
  std::size_t at = from + anchor;
  while (at + (needle.size() - anchor) <= text.size()) {
    const char* hit = static_cast<const char*>(std::memchr(data + at, a, text.size() - at));
    if (!plain_anchor) {
      const char* hit_other = static_cast<const char*>(std::memchr(data + at, other, text.size() - at));
      if (!hit || (hit_other && hit_other < hit)) hit = hit_other;
    }
    if (!hit) return std::string_view::npos;
    const std::size_t pos = static_cast<std::size_t>(hit - data);
    const std::size_t start = pos - anchor;
    if (start + needle.size() <= text.size() &&
        text::equals_ignoring_ascii_case(text.substr(start, needle.size()), needle)) {
      return start;
    }
    at = pos + 1;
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
