#include <array>

#include "url/record.h"

namespace qv::url {
namespace {

constexpr std::size_t kSets = 8;

// One 128-bit table per set, each built from the set it extends.
constexpr std::array<std::array<bool, 128>, kSets> make_tables() {
  std::array<std::array<bool, 128>, kSets> tables{};
  auto extend = [&](EncodeSet set, EncodeSet from, std::string_view extra) {
    auto& table = tables[static_cast<std::size_t>(set)];
    table = tables[static_cast<std::size_t>(from)];
    for (const char c : extra) table[static_cast<unsigned char>(c)] = true;
  };
  auto& c0 = tables[static_cast<std::size_t>(EncodeSet::c0_control)];
  for (std::size_t byte = 0; byte < 0x20; ++byte) c0[byte] = true;
  c0[0x7F] = true;
  extend(EncodeSet::fragment, EncodeSet::c0_control, " \"<>`");
  extend(EncodeSet::query, EncodeSet::c0_control, " \"#<>");
  extend(EncodeSet::special_query, EncodeSet::query, "'");
  extend(EncodeSet::path, EncodeSet::query, "?`{}");
  extend(EncodeSet::userinfo, EncodeSet::path, "/:;=@[\\]^|");
  extend(EncodeSet::component, EncodeSet::userinfo, "$%&+,");
  extend(EncodeSet::form, EncodeSet::component, "!'()~");
  return tables;
}

constexpr auto kTables = make_tables();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

bool in_encode_set(unsigned char byte, EncodeSet set) {
  return byte >= 0x80 || kTables[static_cast<std::size_t>(set)][byte];
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else if (in_encode_set(byte, set)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace detail

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  detail::append_percent_encoded(out, text, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    detail::append_percent_encoded(out, name, EncodeSet::form, true);
    out.push_back('=');
    detail::append_percent_encoded(out, value, EncodeSet::form, true);
  }
  return out;
}

}  // namespace qv::url
