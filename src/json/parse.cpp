#include "json/parse.h"

#include "json/direct.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/plain_run.h"
#include "text/bulk_memory.h"
#include "text/utf8.h"

namespace qv::json {
namespace {

constexpr int kDepthLimit = 128;
// From this many members on, an object finds repeated keys through a hash
// index rather than a scan.
constexpr std::size_t kLinearKeyScan = 16;

enum class Code {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* reason(Code code) {
  switch (code) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Most bytes looked at are no blank: one comparison tells them.
bool is_blank(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The members of one object while it is read. The ordered object type finds
// a key by scanning the keys before it, and copies its members (whose keys
// are const) whenever it grows; so the members gather here, repeated keys are
// found by a scan while the object is small and through an open-addressing
// index of member positions after that, and the object is built once at the
// end. Reading an object stays linear in its number of members.
class ObjectMembers {
 public:
  // Adds the member, or gives a repeated key the new value in its first
  // place. Returns the position of the earlier member with that key, if any.
  std::optional<std::size_t> add(std::string&& key, Json&& value) {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].first == key) {
          members_[i].second = std::move(value);
          return i;
        }
      }
      members_.emplace_back(std::move(key), std::move(value));
      if (members_.size() == kLinearKeyScan) rebuild_index(4 * kLinearKeyScan);
      return std::nullopt;
    }
    const std::uint32_t hash = hash_of(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    for (; slots_[at].position != kEmpty; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.hash == hash && members_[slot.position].first == key) {
        members_[slot.position].second = std::move(value);
        return slot.position;
      }
    }
    slots_[at] = Slot{hash, static_cast<std::uint32_t>(members_.size())};
    members_.emplace_back(std::move(key), std::move(value));
    // At most half full, so that probe runs stay short.
    if (2 * members_.size() > slots_.size()) rebuild_index(2 * slots_.size());
    return std::nullopt;
  }

  const std::string& key(std::size_t position) const { return members_[position].first; }

  Json take() {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(members_.size());
    for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
    return object;
  }

 private:
  // Positions fit 32 bits: an object of four billion members would not fit
  // in memory long before.
  static constexpr std::uint32_t kEmpty = 0xFFFF'FFFF;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = kEmpty;
  };
  static std::uint32_t hash_of(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }

  // Spreads the members over `size` slots (a power of two, more than twice
  // the members), with the hashes the old slots kept once there are any.
  void rebuild_index(std::size_t size) {
    std::vector<Slot> slots(size);
    const auto place = [&](const Slot& slot) {
      std::size_t at = slot.hash & (size - 1);
      while (slots[at].position != kEmpty) at = (at + 1) & (size - 1);
      slots[at] = slot;
    };
    if (slots_.empty()) {
      for (std::size_t position = 0; position < members_.size(); ++position) {
        place(Slot{hash_of(members_[position].first), static_cast<std::uint32_t>(position)});
      }
    } else {
      for (const Slot& slot : slots_) {
        if (slot.position != kEmpty) place(slot);
      }
    }
    slots_ = std::move(slots);
  }

  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Slot> slots_;
};

class Parser {
 public:
  Parser(std::string_view text, std::vector<DuplicateKey>* duplicates) : s_(text), duplicates_(duplicates) {}

  Json parse_root() {
    Json value = parse_value();
    if (peek_blank() >= 0) fail_peek(Code::TrailingCharacters);
    return value;
  }

  // The direct reader (json/direct.h) reads its tokens through these.
  // The reader reports a byte it only looked at as read (column + 1), and a
  // failure after consuming input at the current place.
  [[noreturn]] void fail_peek(Code code) const {
    throw Error(reason(code), position_at(s_, std::min(s_.size(), i_ + 1)));
  }
  [[noreturn]] void fail_here(Code code) const { throw Error(reason(code), position_at(s_, i_)); }

  int peek_blank() {
    while (i_ < s_.size() && is_blank(s_[i_])) {
      ++i_;
#if defined(__x86_64__)
      // Indented text is mostly runs of spaces: sixteen bytes a step.
      while (i_ + 16 <= s_.size()) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
        const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(' '))));
        if (spaces != 0xFFFF) {
          i_ += static_cast<std::size_t>(__builtin_ctz(~spaces));
          break;
        }
        i_ += 16;
      }
#endif
    }
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  void expect_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= s_.size()) fail_here(Code::EofValue);
      const char c = s_[i_++];
      if (c != expected) fail_here(Code::ExpectedIdent);
    }
  }

  void enter() {
    if (--depth_ == 0) fail_peek(Code::RecursionLimitExceeded);
  }

  Json parse_value() {
    const int c = peek_blank();
    switch (c) {
      case -1: fail_peek(Code::EofValue);
      case 'n': ++i_; expect_ident("ull"); return Json(nullptr);
      case 't': ++i_; expect_ident("rue"); return Json(true);
      case 'f': ++i_; expect_ident("alse"); return Json(false);
      case '-': ++i_; return parse_number(false);
      case '"': {
        ++i_;
        std::string value;
        parse_string(value);
        return Json(std::move(value));
      }
      case '[': {
        enter();
        ++i_;
        Json value = parse_array();
        ++depth_;
        return value;
      }
      case '{': {
        enter();
        ++i_;
        Json value = parse_object();
        ++depth_;
        return value;
      }
      default:
        if (c >= '0' && c <= '9') return parse_number(true);
        fail_peek(Code::ExpectedValue);
    }
  }

  Json parse_array() {
    Json array = Json::array();
    bool first = true;
    for (;;) {
      int c = peek_blank();
      if (c == ']') {
        ++i_;
        return array;
      }
      if (c == ',' && !first) {
        ++i_;
        c = peek_blank();
      } else if (c < 0) {
        fail_peek(Code::EofList);
      } else if (first) {
        first = false;
      } else {
        fail_peek(Code::ExpectedListCommaOrEnd);
      }
      if (c == ']') fail_peek(Code::TrailingComma);
      if (c < 0) fail_peek(Code::EofValue);
      path_.push_back(Step{array.size(), nullptr});
      array.push_back(parse_value());
      path_.pop_back();
    }
  }

  Json parse_object() {
    ObjectMembers members;
    bool first = true;
    for (;;) {
      int c = peek_blank();
      if (c == '}') {
        ++i_;
        return members.take();
      }
      if (c == ',' && !first) {
        ++i_;
        c = peek_blank();
      } else if (c < 0) {
        fail_peek(Code::EofObject);
      } else if (first) {
        first = false;
      } else {
        fail_peek(Code::ExpectedObjectCommaOrEnd);
      }
      if (c != '"') {
        if (c == '}') fail_peek(Code::TrailingComma);
        if (c < 0) fail_peek(Code::EofValue);
        fail_peek(Code::KeyMustBeAString);
      }
      ++i_;
      std::string key;
      parse_string(key);
      c = peek_blank();
      const std::size_t after_key = i_;
      if (c != ':') {
        if (c < 0) fail_peek(Code::EofObject);
        fail_peek(Code::ExpectedColon);
      }
      ++i_;
      path_.push_back(Step{0, &key});
      Json value = parse_value();
      path_.pop_back();

      if (const auto earlier = members.add(std::move(key), std::move(value)); earlier && duplicates_) {
        duplicates_->push_back(DuplicateKey{current_path(), members.key(*earlier), after_key});
      }
    }
  }

  // A string standing in the text as it reads (no escape in it), after its
  // opening quote: its bytes, read past; otherwise decoded into `scratch`,
  // which the view is then of. Keys are read this way: nearly all are plain.
  std::string_view parse_plain_or_into(std::string& scratch) {
    bool ascii = true;
    const std::size_t end = end_of_plain_run(s_, i_, ascii);
    if (end < s_.size() && s_[end] == '"') {
      const std::string_view span(s_.data() + i_, end - i_);
      if (ascii || text::is_valid_utf8(span)) {
        i_ = end + 1;
        return span;
      }
    }
    // Read again the ordinary way, which fails where and as it should.
    scratch.clear();
    parse_string(scratch);
    return scratch;
  }

  void parse_string(std::string& out) {
    std::size_t span_start = i_;
    bool reserved = false;
    for (;;) {
      bool ascii = true;
      i_ = end_of_plain_run(s_, i_, ascii);
      if (i_ >= s_.size()) fail_here(Code::EofString);
      const char c = s_[i_];
      const std::string_view span = s_.substr(span_start, i_ - span_start);
      // A run of ASCII needs no look at its sequences.
      if (!ascii && !text::is_valid_utf8(span)) fail_here(Code::InvalidUnicodeCodePoint);
      if (c == '\\' && !reserved) {
        // Appending an escape to a long run read just before would double
        // the text's buffer (a document of tens of megabytes carried inside
        // a string ends with escaped quotes). The run and the rest as
        // written bound what they decode to: one buffer, sized once.
        text::reserve_bulk(out, out.size() + span.size() + written_rest(i_));
        reserved = true;
      } else if (!reserved) {
        text::reserve_bulk(out, out.size() + span.size());
      }
      out.append(span);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c != '\\') {
        ++i_;
        fail_here(Code::ControlCharacter);
      }
      ++i_;
      parse_escape(out);
      span_start = i_;
    }
  }

  // The length from `from` to the quote that ends the string (or to the end
  // of the text): a quote ends it unless an odd run of backslashes precedes
  // it.
  std::size_t written_rest(std::size_t from) const {
    std::size_t at = from;
    while (at < s_.size()) {
      const void* found = std::memchr(s_.data() + at, '"', s_.size() - at);
      if (found == nullptr) break;
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - s_.data());
      std::size_t backslashes = 0;
      while (quote - backslashes > from && s_[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote - from;
      at = quote + 1;
    }
    return s_.size() - from;
  }

  void parse_escape(std::string& out) {
    if (i_ >= s_.size()) fail_here(Code::EofString);
    const char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail_here(Code::InvalidEscape);
    }
    unsigned n = hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) fail_here(Code::LoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      text::append_utf8(out, n);
      return;
    }
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) fail_here(Code::EofString);
      const bool matches = s_[i_] == expected;
      ++i_;
      if (!matches) fail_here(Code::UnexpectedEndOfHexEscape);
    }
    const unsigned low = hex_escape();
    if (low < 0xDC00 || low > 0xDFFF) fail_here(Code::LoneLeadingSurrogate);
    text::append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
  }

  unsigned hex_escape() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail_here(Code::EofString);
    }
    unsigned value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(s_[i_ + k]);
      if (digit < 0) ok = false;
      value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
    }
    i_ += 4;
    if (!ok) fail_here(Code::InvalidEscape);
    return value;
  }

  Json parse_number(bool positive) {
    const std::size_t literal_start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) fail_here(Code::EofValue);
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      const int next = peek();
      if (next >= '0' && next <= '9') fail_peek(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      fail_here(Code::InvalidNumber);
    }

    bool is_float = overflow;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      bool digits = false;
      for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
        digits = true;
        ++i_;
      }
      if (!digits) {
        if (i_ < s_.size()) fail_peek(Code::InvalidNumber);
        fail_peek(Code::EofValue);
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) fail_here(Code::EofValue);
      const char c = s_[i_++];
      if (c < '0' || c > '9') fail_here(Code::InvalidNumber);
      for (int d = peek(); d >= '0' && d <= '9'; d = peek()) ++i_;
    }

    if (!is_float) {
      if (positive) return Json(significand);
      // -0 and values below the signed range are floating point, as the
      // serde reader makes them.
      if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return Json(static_cast<std::int64_t>(0 - significand));
      }
    }
    const std::string literal(s_.substr(literal_start, i_ - literal_start));
    errno = 0;
    const double value = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(value)) fail_here(Code::NumberOutOfRange);
    return Json(value);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = kDepthLimit;
  std::vector<DuplicateKey>* duplicates_;
  // The path of the containers being read; it is only turned into a Path
  // when a repeated key is reported. A key is the one parse_object holds
  // while it reads that member's value.
  struct Step {
    std::size_t index;
    const std::string* key;
  };
  Path current_path() const {
    Path path;
    path.reserve(path_.size());
    for (const Step& step : path_) {
      if (step.key) {
        path.emplace_back(*step.key);
      } else {
        path.emplace_back(step.index);
      }
    }
    return path;
  }

  std::vector<Step> path_;
};

// Skips one valid JSON value starting at i (after blanks) and returns its end.
std::size_t skip_blank(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  i = skip_blank(s, i);
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '"') return skip_string(s, i);
  if (c == '[' || c == '{') {
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !is_blank(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

}  // namespace

// ---- the direct reader ------------------------------------------------------

struct DirectReader::Impl {
  Impl(std::string_view text, Beside beside) : parser(text, &duplicates), beside(std::move(beside)) {}
  std::vector<DuplicateKey> duplicates;
  Parser parser;
  std::string key;
  // Whether the container being read has had a member or element yet, one
  // flag a level (a byte each: read and set at every member).
  std::vector<unsigned char> first;
  Beside beside;
  // What waits for each value read beside, and whether any of them stopped.
  std::vector<std::function<void()>> joins;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  // The split object being read (split_object): where its rest begins (the
  // comma before that member), the level it is read at, what waits for the
  // rest's reader, and what that reader left: whether it stopped, and where
  // the object ends.
  struct Split {
    std::size_t at = 0;
    std::size_t level = 0;
    std::function<void()> join;
    // Set by the rest's reader before its end: whether it stopped, and
    // where it left the object.
    std::shared_ptr<std::pair<bool, std::size_t>> left;
  };
  std::optional<Split> split;
  // Whether the last split's rest was taken; its reader, given up, is waited
  // for with the reader's end.
  bool split_taken = false;
  std::function<void()> given_up;

  void join_split() {
    if (split && split->join) std::exchange(split->join, {})();
  }

  void join_all() {
    for (const std::function<void()>& join : joins) join();
    joins.clear();
    join_split();
    if (given_up) std::exchange(given_up, {})();
  }

  // At the split object's level, standing at `c` after blanks: true (the
  // object left, past the rest's end) when this is the place the rest
  // began; a place passed, or the object's end, gives the split up.
  bool at_split(int c) {
    if (!split || first.size() != split->level) return false;
    if (parser.i_ < split->at && c != '}') return false;
    if (parser.i_ == split->at && c == ',' && !first.back()) {
      join_split();
      const auto [rest_stopped, end] = *split->left;
      split.reset();
      if (rest_stopped) throw NotDirect{};
      split_taken = true;
      parser.i_ = end;
      ++parser.depth_;
      first.pop_back();
      return true;
    }
    // The guess was no member of this object: read on here; its reader's
    // work is waited for at the end (it holds what it needs).
    if (given_up) given_up();
    given_up = std::move(split->join);
    split.reset();
    return false;
  }

  // Enters the container that `open` begins.
  void enter(char open) {
    if (parser.peek_blank() != open) throw NotDirect{};
    parser.enter();
    ++parser.i_;
    first.push_back(true);
  }
  // At `c`: true, and the container left, when `close` ends it.
  bool leave(int c, char close) {
    if (c != close) return false;
    ++parser.i_;
    ++parser.depth_;
    first.pop_back();
    return true;
  }
};

DirectReader::DirectReader(std::string_view text, Beside beside)
    : impl_(std::make_unique<Impl>(text, std::move(beside))) {}

DirectReader::~DirectReader() { impl_->join_all(); }

namespace {

// The end of the container that begins at `at`, found by its brackets alone
// (strings skipped over, escapes and all); npos when it does not end. The
// text is not checked on the way: its own reader does that.
std::size_t container_end(std::string_view s, std::size_t at) {
  std::size_t depth = 0;
  while (at < s.size()) {
#if defined(__x86_64__)
    // Between the brackets and quotes lie names, numbers and blanks: passed
    // sixteen bytes a step.
    while (at + 16 <= s.size()) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const __m128i stops = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('['))),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(']')), _mm_cmpeq_epi8(block, _mm_set1_epi8('{'))),
                       _mm_cmpeq_epi8(block, _mm_set1_epi8('}'))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
      if (mask != 0) {
        at += static_cast<std::size_t>(__builtin_ctz(mask));
        break;
      }
      at += 16;
    }
    if (at >= s.size()) break;
#endif
    const char c = s[at];
    if (c == '"') {
      ++at;
      for (;;) {
        bool ascii = true;
        at = end_of_plain_run(s, at, ascii);
        if (at >= s.size()) return std::string_view::npos;
        if (s[at] == '"') break;
        // A backslash takes the byte after it; a control byte is left to
        // the value's reader to refuse.
        at += s[at] == '\\' ? 2 : 1;
      }
      ++at;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return at + 1;
    }
    ++at;
  }
  return std::string_view::npos;
}

// Where the container that begins at `at` likely ends, in indented text:
// just after the first closing bracket that begins a line indented as the
// line it opens on (the lines inside it are indented deeper); npos when
// nothing is found so. A guess: the value's own reader, given the text up to
// there, reads it as exactly one value, or stops.
std::size_t indented_end(std::string_view s, std::size_t at) {
  const std::size_t line = s.substr(0, at).rfind('\n');
  if (line == std::string_view::npos) return std::string_view::npos;
  std::size_t indent = 0;
  while (s[line + 1 + indent] == ' ') ++indent;
  if (s[line + 1 + indent] != '"' && line + 1 + indent != at) return std::string_view::npos;
  const char close = s[at] == '[' ? ']' : '}';
  // A line break, `indent` spaces, the bracket.
  const std::size_t span = indent + 2;
  std::size_t i = at;
#if defined(__x86_64__)
  while (i + span + 16 <= s.size()) {
    const __m128i breaks = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)),
                                          _mm_set1_epi8('\n'));
    const __m128i closes = _mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + span - 1)), _mm_set1_epi8(close));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(breaks, closes)));
    while (mask != 0) {
      const std::size_t found = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (s.substr(found + 1, indent).find_first_not_of(' ') == std::string_view::npos) return found + span;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i + span <= s.size(); ++i) {
    if (s[i] == '\n' && s[i + span - 1] == close &&
        s.substr(i + 1, indent).find_first_not_of(' ') == std::string_view::npos) {
      return i + span;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool DirectReader::read_beside(std::function<void(DirectReader&)> read) {
  if (!impl_->beside) return false;
  Parser& p = impl_->parser;
  const int c = p.peek_blank();
  if (c != '[' && c != '{') return false;
  const std::size_t start = p.i_;
  // Indented, its end is guessed from the lines (a guess its own reader
  // checks: the text up to there must be exactly one value), rather than
  // found by a walk over every string in it on this thread.
  std::size_t end = indented_end(p.s_, start);
  if (end == std::string_view::npos) end = container_end(p.s_, start);
  if (end == std::string_view::npos) throw NotDirect{};
  // Its reader stands as deep as this one does here.
  auto own = std::make_shared<DirectReader>(p.s_.substr(start, end - start));
  own->impl_->parser.depth_ = p.depth_;
  std::function<void()> join;
  try {
    join = impl_->beside([own, read = std::move(read), stopped = impl_->stopped] {
      try {
        read(*own);
        own->finish();
      } catch (...) {
        stopped->store(true);
      }
    }, end - start);
  } catch (const std::system_error&) {
    return false;
  }
  impl_->joins.push_back(std::move(join));
  p.i_ = end;
  return true;
}

void DirectReader::finish_beside() {
  impl_->join_all();
  if (impl_->stopped->load()) throw NotDirect{};
}

namespace {

// From this many bytes left in the text, an object is worth reading in two
// parts (a reader has a thread to give only for a long text).
constexpr std::size_t kSplitBytes = 64 * 1024;

}  // namespace

bool DirectReader::split_object(std::function<void(DirectReader&)> rest) {
  Impl& impl = *impl_;
  impl.split_taken = false;
  if (!impl.beside || impl.split || impl.first.empty() || !impl.first.back()) return false;
  Parser& p = impl.parser;
  const std::string_view s = p.s_;
  const std::size_t open = p.i_;
  if (s.size() - open < kSplitBytes) return false;
  // Each member of an indented object begins on a line of its own, indented
  // as the first: a comma, that line break and indentation, and a quote.
  std::size_t key = open;
  while (key < s.size() && is_blank(s[key])) ++key;
  const std::string_view indent = s.substr(open, key - open);
  if (key >= s.size() || s[key] != '"' || indent.find('\n') == std::string_view::npos) return false;
  std::string pattern = ",";
  pattern.append(indent);
  pattern.push_back('"');
  const std::size_t middle = open + (s.size() - open) / 2;
  const void* found = ::memmem(s.data() + middle, s.size() - middle, pattern.data(), pattern.size());
  if (found == nullptr) return false;
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - s.data());

  // Its reader stands inside the object, as deep as this one, after a member.
  auto own = std::make_shared<DirectReader>(s.substr(at));
  own->impl_->parser.depth_ = p.depth_;
  own->impl_->first.push_back(false);
  auto left = std::make_shared<std::pair<bool, std::size_t>>(false, 0);
  std::function<void()> join;
  try {
    join = impl.beside([own, left, at, rest = std::move(rest)] {
      try {
        rest(*own);
        // The object ended there: its level was left.
        if (!own->impl_->first.empty()) throw NotDirect{};
        left->second = at + own->impl_->parser.i_;
      } catch (...) {
        left->first = true;
      }
    }, s.size() - at);
  } catch (const std::system_error&) {
    return false;
  }
  Impl::Split split;
  split.at = at;
  split.level = impl.first.size();
  split.join = std::move(join);
  split.left = std::move(left);
  impl.split = std::move(split);
  return true;
}

bool DirectReader::split_taken() { return std::exchange(impl_->split_taken, false); }

int DirectReader::peek() { return impl_->parser.peek_blank(); }

bool DirectReader::read_bool() {
  Parser& p = impl_->parser;
  const int c = p.peek_blank();
  if (c == 't') {
    ++p.i_;
    p.expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++p.i_;
    p.expect_ident("alse");
    return false;
  }
  throw NotDirect{};
}

bool DirectReader::read_null() {
  Parser& p = impl_->parser;
  if (p.peek_blank() != 'n') return false;
  ++p.i_;
  p.expect_ident("ull");
  return true;
}

void DirectReader::read_string(std::string& out) {
  Parser& p = impl_->parser;
  if (p.peek_blank() != '"') throw NotDirect{};
  ++p.i_;
  const std::string_view plain = p.parse_plain_or_into(out);
  // Built afresh rather than assigned: the target is nearly always empty.
  if (plain.data() != out.data()) out = std::string(plain);
}

std::uint64_t DirectReader::read_unsigned() {
  Parser& p = impl_->parser;
  const int c = p.peek_blank();
  if (c < '0' || c > '9') throw NotDirect{};
  const Json number = p.parse_number(true);
  if (!number.is_number_unsigned()) throw NotDirect{};
  return number.get<std::uint64_t>();
}

std::int64_t DirectReader::read_signed() {
  Parser& p = impl_->parser;
  const int c = p.peek_blank();
  Json number;
  if (c == '-') {
    ++p.i_;
    number = p.parse_number(false);
  } else if (c >= '0' && c <= '9') {
    number = p.parse_number(true);
  } else {
    throw NotDirect{};
  }
  if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
  if (number.is_number_unsigned() && number.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(number.get<std::uint64_t>());
  }
  throw NotDirect{};
}

void DirectReader::begin_object() { impl_->enter('{'); }

bool DirectReader::next_member(std::string_view& key) {
  Parser& p = impl_->parser;
  int c = p.peek_blank();
  if (impl_->split && impl_->at_split(c)) return false;
  const bool first = impl_->first.back();
  if (impl_->leave(c, '}')) return false;
  if (c == ',' && !first) {
    ++p.i_;
    c = p.peek_blank();
  } else if (!first || c != '"') {
    throw NotDirect{};
  }
  if (c != '"') throw NotDirect{};
  impl_->first.back() = false;
  ++p.i_;
  key = p.parse_plain_or_into(impl_->key);
  if (p.peek_blank() != ':') throw NotDirect{};
  ++p.i_;
  return true;
}

void DirectReader::begin_array() { impl_->enter('['); }

bool DirectReader::next_element() {
  Parser& p = impl_->parser;
  int c = p.peek_blank();
  const bool first = impl_->first.back();
  if (impl_->leave(c, ']')) return false;
  if (!first) {
    if (c != ',') throw NotDirect{};
    ++p.i_;
    c = p.peek_blank();
    if (c == ']') throw NotDirect{};
  }
  if (c < 0) throw NotDirect{};
  impl_->first.back() = false;
  return true;
}

void DirectReader::skip_value() { (void)read_tree(); }

Json DirectReader::read_tree() {
  Parser& p = impl_->parser;
  const std::size_t repeated = impl_->duplicates.size();
  Json value = p.parse_value();
  if (impl_->duplicates.size() != repeated) throw NotDirect{};
  return value;
}

void DirectReader::finish() {
  if (impl_->parser.peek_blank() >= 0) throw NotDirect{};
}

Document parse_document(std::string_view text) {
  Document document;
  Parser parser(text, &document.duplicates);
  document.value = parser.parse_root();
  return document;
}

Json parse(std::string_view text) {
  Parser parser(text, nullptr);
  return parser.parse_root();
}

Span locate(std::string_view text, const Path& path) {
  Span span;
  std::size_t i = skip_blank(text, 0);
  for (const PathElement& element : path) {
    i = skip_blank(text, i);
    if (i >= text.size()) break;
    std::size_t found = std::string_view::npos;
    std::size_t found_key_end = 0;
    if (const auto* index = std::get_if<std::size_t>(&element)) {
      std::size_t k = i + 1;
      for (std::size_t n = 0;; ++n) {
        k = skip_blank(text, k);
        if (k >= text.size() || text[k] == ']') break;
        if (n == *index) {
          found = k;
          break;
        }
        k = skip_blank(text, skip_value(text, k));
        if (k < text.size() && text[k] == ',') ++k;
      }
    } else {
      const std::string& wanted = std::get<std::string>(element);
      std::size_t k = i + 1;
      for (;;) {
        k = skip_blank(text, k);
        if (k >= text.size() || text[k] == '}') break;
        const std::size_t key_start = k;
        const std::size_t key_stop = skip_string(text, k);
        // Keys with escapes are compared after decoding them.
        std::string key;
        try {
          key = parse(text.substr(key_start, key_stop - key_start)).get<std::string>();
        } catch (...) {
        }
        k = skip_blank(text, key_stop);
        const std::size_t colon = k;
        ++k;  // colon
        const std::size_t value_start = skip_blank(text, k);
        if (key == wanted) {
          found = value_start;
          found_key_end = colon;
        }
        k = skip_blank(text, skip_value(text, value_start));
        if (k < text.size() && text[k] == ',') ++k;
      }
    }
    if (found == std::string_view::npos) break;
    i = found;
    span.key_end = found_key_end;
  }
  span.start = skip_blank(text, i);
  span.end = skip_value(text, span.start);
  return span;
}

}  // namespace qv::json
