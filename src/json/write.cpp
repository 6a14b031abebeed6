#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/plain_run.h"
#include "json/write_sorted.h"
#include "text/float_digits.h"
#include "text/utf8.h"

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where write_value lends long strings instead of copying them; null when
// everything is copied.
using LentStrings = std::vector<std::pair<std::size_t, std::string_view>>;

// A run of text that needs no escape: copied, or lent when it is long.
void append_run(std::string& out, std::string_view run, LentStrings* lent) {
  if (lent && run.size() >= CompactPieces::kLentStringBytes) {
    lent->emplace_back(out.size(), run);
  } else {
    out.append(run);
  }
}

void append_escaped_valid(std::string& out, std::string_view text, LentStrings* lent = nullptr) {
  std::size_t run = 0;
  // Plain runs are skipped a word at a time; each stop is a byte to escape.
  for (std::size_t i = end_of_plain_run(text, 0); i < text.size(); i = end_of_plain_run(text, run)) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char unicode[7];
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:  // the other control characters
        unicode[0] = '\\';
        unicode[1] = 'u';
        unicode[2] = '0';
        unicode[3] = '0';
        unicode[4] = kHex[c >> 4];
        unicode[5] = kHex[c & 0xF];
        unicode[6] = 0;
        escape = unicode;
    }
    append_run(out, text.substr(run, i - run), lent);
    out += escape;
    run = i + 1;
  }
  append_run(out, text.substr(run), lent);
}

void write_value(std::string& out, const Json& value, int indent, int level, LentStrings* lent = nullptr,
                 bool sorted = false);

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

void write_value(std::string& out, const Json& value, int indent, int level, LentStrings* lent, bool sorted) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
      out.append(buffer, result.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
      out.append(buffer, result.ptr);
      return;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isfinite(d)) {
        append_float(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      // A long string's runs between escapes are lent: a document carried
      // inside a string is full of escaped quotes, and copying it for them
      // would hold it twice.
      if (lent && text.size() >= CompactPieces::kLentStringBytes && text::is_valid_utf8(text)) {
        out.push_back('"');
        append_escaped_valid(out, text, lent);
        out.push_back('"');
        return;
      }
      append_quoted(out, text);
      return;
    }
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, level + 1);
        write_value(out, element, indent, level + 1, lent, sorted);
      }
      if (indent) newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      if (sorted) {
        std::vector<Json::const_iterator> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
        std::sort(members.begin(), members.end(),
                  [](const Json::const_iterator& a, const Json::const_iterator& b) { return a.key() < b.key(); });
        for (const auto& it : members) {
          if (!first) out.push_back(',');
          first = false;
          append_quoted(out, it.key());
          out.push_back(':');
          write_value(out, it.value(), 0, level + 1, nullptr, true);
        }
        out.push_back('}');
        return;
      }
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, level + 1);
        append_quoted(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, level + 1, lent, sorted);
      }
      if (indent) newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

// The compact text's length when nothing needs an escape. Reserved up front,
// it spares an answer of many megabytes the copies of a growing text.
std::size_t compact_length_hint(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t length = 2;
      for (const Json& element : value) length += compact_length_hint(element) + 1;
      return length;
    }
    case Json::value_t::object: {
      std::size_t length = 2;
      for (auto it = value.begin(); it != value.end(); ++it) {
        length += it.key().size() + 4 + compact_length_hint(it.value());
      }
      return length;
    }
    default:
      return 8;
  }
}

}  // namespace

// Most keys and values are plain, and one test per byte spares them the
// checks of the escaping path.
bool needs_no_escape(std::string_view text) {
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  if (needs_no_escape(text)) {
    out.append(text);
  } else if (text::is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, text::utf8_lossy(text));
  }
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const double magnitude = std::fabs(value);
  char text[24];
  if (magnitude < 9007199254740992.0 && magnitude == std::floor(magnitude)) {
    // Below 2^53 an integral value's shortest digits are the integer's own,
    // with at most 16 of them before the point.
    out.append(text, std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(magnitude)).ptr);
    out += ".0";
    return;
  }
  char buffer[32];
  int kk = 0;  // place of the decimal point
  const int length = text::shortest_digit_chars(magnitude, buffer, kk);
  const std::string_view digits(buffer, static_cast<std::size_t>(length));
  const int k = kk - length;  // value = digits * 10^k
  auto exponent = [&](int e) {
    out.push_back('e');
    out.append(text, std::to_chars(text, text + sizeof text, e).ptr);
  };
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    exponent(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    exponent(kk - 1);
  }
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string write_compact(const Json& value) {
  std::string out;
  // One byte more for the line end most callers add.
  out.reserve(compact_length_hint(value) + 1);
  write_value(out, value, 0, 0);
  return out;
}

void append_compact(std::string& out, const Json& value) { write_value(out, value, 0, 0); }

void append_compact_sorted(std::string& out, const Json& value) {
  // A sixteenth more for escapes (a document's line ends, its quotes): the
  // first escape past the bare length would otherwise copy a text of
  // megabytes into a buffer twice its size.
  const std::size_t hint = compact_length_hint(value);
  out.reserve(out.size() + hint + hint / 16);
  write_value(out, value, 0, 0, nullptr, true);
}

CompactPieces::CompactPieces(const Json& value) {
  // The text is held once at its final size: growing it by doubling would
  // copy an answer of megabytes several times, each time into fresh pages.
  text_.reserve(compact_length_hint(value));
  write_value(text_, value, 0, 0, &lent_);
}

std::vector<std::string_view> CompactPieces::pieces() const {
  std::vector<std::string_view> out;
  const std::string_view text = text_;
  std::size_t from = 0;
  for (const auto& [at, bytes] : lent_) {
    out.push_back(text.substr(from, at - from));
    out.push_back(bytes);
    from = at;
  }
  out.push_back(text.substr(from));
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace qv::json
