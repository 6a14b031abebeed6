#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/parse.h"
#include "json/plain_run.h"
#include "json/write_sorted.h"
#include "text/base64.h"
#include "text/float_digits.h"
#include "text/utf8.h"

namespace qv::json {

// Hands the text laid out so far to the sink of CompactPieces::in_batches
// once it holds a part's worth; called between the elements of arrays and
// objects, where the text may be cut anywhere.
struct CompactBatcher {
  std::size_t batch_bytes;
  const std::function<void(CompactPieces&&, bool)>* sink;
  // Where the next part's buffer comes from; null for a fresh one.
  const std::function<std::string()>* spare_text = nullptr;
  // Lent strings already counted, and their bytes.
  std::size_t lent_counted = 0;
  std::size_t lent_bytes = 0;

  // What the part being laid out can still take before it is handed on.
  std::size_t room(const std::string& out, const std::vector<std::pair<std::size_t, std::string_view>>& lent) {
    count_lent(lent);
    return batch_bytes - std::min(batch_bytes, out.size() + lent_bytes);
  }

  void maybe_flush(std::string& out, std::vector<std::pair<std::size_t, std::string_view>>& lent) {
    count_lent(lent);
    if (out.size() + lent_bytes < batch_bytes) return;
    CompactPieces part;
    part.text_ = std::move(out);
    part.lent_ = std::move(lent);
    out = spare_text != nullptr && *spare_text ? (*spare_text)() : std::string();
    out.clear();
    out.reserve(std::min(part.text_.capacity(), batch_bytes));
    lent.clear();
    lent_counted = 0;
    lent_bytes = 0;
    (*sink)(std::move(part), false);
  }

 private:
  void count_lent(const std::vector<std::pair<std::size_t, std::string_view>>& lent) {
    for (; lent_counted < lent.size(); ++lent_counted) lent_bytes += lent[lent_counted].second.size();
  }
};

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The subtype that marks a binary value as prewritten text; nothing else
// here makes binary values, which JSON text cannot carry.
constexpr std::uint64_t kPrewrittenSubtype = 0x71767477;
// The subtypes of bytes written as the string of their base64 text: held
// in the value, or lent (the value holds where they are and how many).
constexpr std::uint64_t kBase64Subtype = 0x71766236;
constexpr std::uint64_t kLentBase64Subtype = 0x7176626c;

struct LentBytes {
  const char* data;
  std::size_t size;
};

bool has_subtype(const Json& value, std::uint64_t subtype) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == subtype;
}

std::string_view binary_bytes(const Json& value) {
  const Json::binary_t& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view prewritten_text(const Json& value) { return binary_bytes(value); }

// The bytes of either form of base64_bytes.
std::string_view base64_source(const Json& value) {
  if (value.get_binary().subtype() != kLentBase64Subtype) return binary_bytes(value);
  LentBytes lent{};
  std::memcpy(&lent, value.get_binary().data(), sizeof lent);
  return {lent.data, lent.size};
}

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

// `first_stop` is end_of_plain_run(text, 0) when the caller knows it.
void append_escaped_valid(std::string& out, std::string_view text, LentStrings* lent = nullptr,
                          std::size_t first_stop = std::string_view::npos) {
  std::size_t run = 0;
  // Plain runs are skipped a word at a time; each stop is a byte to escape.
  for (std::size_t i = first_stop == std::string_view::npos ? end_of_plain_run(text, 0) : first_stop; i < text.size();
       i = end_of_plain_run(text, run)) {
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

// The base64 text of `bytes` as a JSON string, which needs no escape. Laid
// out in parts, it is written a part's room at a time, each handed on before
// the next is made: the text is never held whole.
void write_base64(std::string& out, std::string_view bytes, LentStrings* lent, CompactBatcher* batches) {
  out.push_back('"');
  if (batches == nullptr) {
    out.reserve(out.size() + text::base64_encoded_size(bytes.size()) + 1);
    text::base64_encode_append(out, bytes);
  }
  while (batches != nullptr && !bytes.empty()) {
    // Whole groups of three bytes until the last piece, so that the pieces'
    // digits are the digits of the whole.
    const std::size_t take = std::min(bytes.size(), std::max<std::size_t>(batches->room(out, *lent) / 4, 1) * 3);
    text::base64_encode_append(out, bytes.substr(0, take));
    bytes.remove_prefix(take);
    batches->maybe_flush(out, *lent);
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& value, int indent, int level, LentStrings* lent = nullptr,
                 bool sorted = false, CompactBatcher* batches = nullptr);

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

void write_value(std::string& out, const Json& value, int indent, int level, LentStrings* lent, bool sorted,
                 CompactBatcher* batches) {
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
      if (lent && text.size() >= CompactPieces::kLentStringBytes) {
        // One pass finds the first byte to escape and where ASCII ends; only
        // the text from there on is read again for its UTF-8. A text
        // without a byte to escape (base64, plain documents, a cut cell) is
        // lent whole.
        std::size_t first_high = 0;
        const std::size_t stop = plain_run_and_ascii_end(text, first_high);
        if (text::is_valid_utf8(std::string_view(text).substr(std::min(first_high, stop)))) {
          out.push_back('"');
          if (stop == text.size()) {
            append_run(out, text, lent);
          } else {
            append_escaped_valid(out, text, lent, stop);
          }
          out.push_back('"');
          return;
        }
      }
      append_quoted(out, text);
      return;
    }
    case Json::value_t::binary:
      if (is_base64_bytes(value)) {
        write_base64(out, base64_source(value), lent, batches);
      } else if (!is_prewritten(value)) {
        out += "null";
      } else if (indent || sorted) {
        write_value(out, parse(prewritten_text(value)), indent, level, nullptr, sorted);
      } else {
        append_run(out, prewritten_text(value), lent);
      }
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      // The containers themselves, not the value's iterators, which look at
      // the value's type on every step.
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, level + 1);
        write_value(out, element, indent, level + 1, lent, sorted, batches);
        if (batches) batches->maybe_flush(out, *lent);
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
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, level + 1);
        append_quoted(out, key);
        out += indent ? ": " : ":";
        write_value(out, member, indent, level + 1, lent, sorted, batches);
        if (batches) batches->maybe_flush(out, *lent);
      }
      if (indent) newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

// The compact text's length when nothing needs an escape. Reserved up front,
// it spares an answer of many megabytes the copies of a growing text.
// Strings of `lent_from` bytes or more count for nothing: they are lent,
// not copied (CompactPieces).
std::size_t compact_length_hint(const Json& value, std::size_t lent_from = SIZE_MAX) {
  switch (value.type()) {
    case Json::value_t::string: {
      const std::size_t size = value.get_ref<const std::string&>().size();
      return (size >= lent_from ? 0 : size) + 2;
    }
    case Json::value_t::binary: {
      if (is_base64_bytes(value)) return text::base64_encoded_size(base64_source(value).size()) + 2;
      const std::size_t size = is_prewritten(value) ? prewritten_text(value).size() : 4;
      return size >= lent_from ? 0 : size;
    }
    case Json::value_t::array: {
      std::size_t length = 2;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        length += compact_length_hint(element, lent_from) + 1;
      }
      return length;
    }
    case Json::value_t::object: {
      std::size_t length = 2;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        length += key.size() + 4 + compact_length_hint(member, lent_from);
      }
      return length;
    }
    default:
      return 8;
  }
}

}  // namespace

Json prewritten(std::string_view text) {
  // Bytes to bytes, so the copy is one block move rather than a loop that
  // converts each char.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Json::binary(Json::binary_t::container_type(bytes, bytes + text.size()), kPrewrittenSubtype);
}

Json prewritten(std::vector<std::uint8_t> text) { return Json::binary(std::move(text), kPrewrittenSubtype); }

bool is_prewritten(const Json& value) { return has_subtype(value, kPrewrittenSubtype); }

Json base64_bytes(std::vector<std::uint8_t> bytes) { return Json::binary(std::move(bytes), kBase64Subtype); }

Json lent_base64_bytes(std::string_view bytes) {
  const LentBytes lent{bytes.data(), bytes.size()};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&lent);
  return Json::binary(Json::binary_t::container_type(raw, raw + sizeof lent), kLentBase64Subtype);
}

bool is_base64_bytes(const Json& value) {
  return has_subtype(value, kBase64Subtype) || has_subtype(value, kLentBase64Subtype);
}

Json take_lent_bytes(Json value) {
  if (has_subtype(value, kLentBase64Subtype)) {
    const std::string_view bytes = base64_source(value);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return base64_bytes(std::vector<std::uint8_t>(first, first + bytes.size()));
  }
  if (value.is_array()) {
    for (Json& element : value.get_ref<Json::array_t&>()) element = take_lent_bytes(std::move(element));
  } else if (value.is_object()) {
    for (auto& [key, member] : value.get_ref<Json::object_t&>()) member = take_lent_bytes(std::move(member));
  }
  return value;
}

Json expand_prewritten(Json value) {
  if (is_prewritten(value)) return parse(prewritten_text(value));
  if (is_base64_bytes(value)) return text::base64_encode(base64_source(value));
  if (value.is_array()) {
    for (Json& element : value.get_ref<Json::array_t&>()) element = expand_prewritten(std::move(element));
  } else if (value.is_object()) {
    for (auto& [key, member] : value.get_ref<Json::object_t&>()) member = expand_prewritten(std::move(member));
  }
  return value;
}

// Most keys and values are plain, and one scan spares them the checks of
// the escaping path.
bool needs_no_escape(std::string_view text) { return is_plain_ascii(text); }

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // The plain ASCII start is written as it is; only the rest is checked and
  // escaped (a document's text is plain up to its first line end).
  bool ascii = true;
  const std::size_t end = end_of_plain_run(text, 0, ascii);
  const std::size_t plain = ascii ? end : 0;
  if (plain == text.size()) {
    out.append(text);
  } else if (text::is_valid_utf8(text.substr(plain))) {
    out.append(text.substr(0, plain));
    append_escaped_valid(out, text.substr(plain));
  } else {
    append_escaped_valid(out, text::utf8_lossy(text));
  }
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  if (text::append_sign_or_non_finite(out, value)) return;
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
  append_compact_sized(out, value);
  return out;
}

void append_compact(std::string& out, const Json& value) { write_value(out, value, 0, 0); }

void append_compact_sized(std::string& out, const Json& value) {
  // One byte more for the end most callers add.
  out.reserve(out.size() + compact_length_hint(value) + 1);
  write_value(out, value, 0, 0);
}

void append_compact_sorted(std::string& out, const Json& value) {
  // A sixteenth more for escapes (a document's line ends, its quotes): the
  // first escape past the bare length would otherwise copy a text of
  // megabytes into a buffer twice its size.
  const std::size_t hint = compact_length_hint(value);
  out.reserve(out.size() + hint + hint / 16);
  write_value(out, value, 0, 0, nullptr, true);
}

CompactPieces::CompactPieces(const Json& value) {
  // Sized once: an answer of a few megabytes (a sheet's cells) otherwise
  // grows through copies into ever larger fresh buffers. Strings that are
  // lent take no room in it.
  text_.reserve(compact_length_hint(value, CompactPieces::kLentStringBytes) + 1);
  write_value(text_, value, 0, 0, &lent_);
}

std::string CompactPieces::take_text() && {
  lent_.clear();
  return std::move(text_);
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

void CompactPieces::in_batches(const Json& value, std::size_t batch_bytes,
                               const std::function<void(CompactPieces&&, bool)>& sink) {
  in_batches(value, batch_bytes, sink, nullptr);
}

void CompactPieces::in_batches(const Json& value, std::size_t batch_bytes,
                               const std::function<void(CompactPieces&&, bool)>& sink,
                               const std::function<std::string()>& spare_text) {
  CompactBatcher batches{batch_bytes, &sink, &spare_text};
  CompactPieces part;
  part.text_.reserve(std::min(compact_length_hint(value, kLentStringBytes) + 1, batch_bytes));
  write_value(part.text_, value, 0, 0, &part.lent_, false, &batches);
  sink(std::move(part), true);
}

std::string write_pretty(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace qv::json
